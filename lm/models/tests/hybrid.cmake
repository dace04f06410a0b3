# The hybrid families: gated delta-rule linear attention, Qwen3.5, Qwen3Next, LFM2.
file(GLOB lm_hybrid_test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/hybrid/*.cpp)
quorlan_add_test(lm_models_hybrid_test SOURCES ${lm_hybrid_test_sources} LIBS lm_models model_fixtures)
