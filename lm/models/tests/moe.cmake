# Mixture-of-experts families.
file(GLOB lm_moe_test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/moe/*.cpp)
quorlan_add_test(lm_models_moe_test SOURCES ${lm_moe_test_sources} LIBS lm_models model_fixtures)
