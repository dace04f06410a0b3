# Tests of the MiMo, Mistral3, MiniCPM, NanoChat, Olmo2, Olmo3 and OpenELM families.
file(GLOB lm_families04_test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/families04/*.cpp)
quorlan_add_test(lm_models_families04_test SOURCES ${lm_families04_test_sources} LIBS lm_models model_fixtures)
