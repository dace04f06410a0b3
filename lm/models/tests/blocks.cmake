# The building blocks of the families, each against plain array operations.
file(GLOB lm_blocks_test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/blocks/*.cpp)
quorlan_add_test(lm_models_blocks_test SOURCES ${lm_blocks_test_sources} LIBS lm_models model_fixtures)
