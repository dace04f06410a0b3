# Qwen2, Qwen3, Phi, Phi3, SmolLM3 and Starcoder2 families.
file(GLOB lm_families05_test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/families05/*.cpp)
quorlan_add_test(lm_models_families05_test SOURCES ${lm_families05_test_sources} LIBS lm_models model_fixtures)
