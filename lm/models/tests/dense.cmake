# The dense families: Llama, Mistral3, Qwen2, Qwen3, Phi, Phi3, SmolLM3, Starcoder2, Granite,
# Cohere, GLM4, InternLM2, Exaone4, Apertus, Ernie45, Lille130m, MiMo, MiniCPM, NanoChat,
# Olmo2, Olmo3, OpenELM, and Bitnet with its ternary linear layer.
file(GLOB lm_dense_test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/dense/*.cpp)
quorlan_add_test(lm_models_dense_test SOURCES ${lm_dense_test_sources} LIBS lm_models model_fixtures)
if(QUORLAN_BUILD_TESTS)
  # The ternary product on the narrower vector paths.
  foreach(level avx2 scalar)
    add_test(NAME lm_models_bitlinear_${level} COMMAND lm_models_dense_test --gtest_filter=BitLinearTest.*)
    set_tests_properties(lm_models_bitlinear_${level} PROPERTIES ENVIRONMENT "QUORLAN_CPU=${level}" TIMEOUT 600)
  endforeach()
endif()
