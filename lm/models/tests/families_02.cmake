# Dense families: Granite, Cohere, GLM4, InternLM2, Exaone4, Apertus, Ernie45,
# Lille130m, Bitnet and its ternary linear layer.
file(GLOB lm_families02_test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/families02/*.cpp)
quorlan_add_test(lm_models_families02_test SOURCES ${lm_families02_test_sources} LIBS lm_models model_fixtures)
if(QUORLAN_BUILD_TESTS)
  # The ternary product on the narrower vector paths.
  foreach(level avx2 scalar)
    add_test(NAME lm_models_bitlinear_${level} COMMAND lm_models_families02_test --gtest_filter=BitLinearTest.*)
    set_tests_properties(lm_models_bitlinear_${level} PROPERTIES ENVIRONMENT "QUORLAN_CPU=${level}" TIMEOUT 600)
  endforeach()
endif()
