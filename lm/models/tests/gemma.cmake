# The Gemma families: Gemma, Gemma2, Gemma3 text and Gemma3n text.
quorlan_add_test(lm_models_gemma_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/gemma/gemma_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/gemma/gemma3_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/gemma/gemma3n_test.cpp
  LIBS lm_models model_fixtures)
