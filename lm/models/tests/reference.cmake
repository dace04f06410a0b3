# Reference models: one test per case of testdata/reference-models, named reference_model.<case>.
# Each regenerates its checkpoint folder with make_reference_model.py and compares the logits and
# greedy tokens of the loaded folder with the case's expected values.
if(QUORLAN_BUILD_TESTS)
  set(lm_reference_dir ${PROJECT_SOURCE_DIR}/testdata/reference-models)
  find_program(QUORLAN_REFERENCE_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)

  add_executable(lm_reference_model_check ${CMAKE_CURRENT_LIST_DIR}/reference/reference_model_check.cpp)
  target_link_libraries(lm_reference_model_check PRIVATE lm_models)
  target_compile_definitions(lm_reference_model_check PRIVATE
    QUORLAN_REFERENCE_DIR="${lm_reference_dir}"
    QUORLAN_PYTHON="${QUORLAN_REFERENCE_PYTHON}"
    QUORLAN_GENERATE_TOOL="$<TARGET_FILE:quorlan-generate>")
  add_dependencies(lm_reference_model_check quorlan-generate)

  # Family tests that write folders in the published layout with the same script.
  foreach(target lm_models_dense_test lm_models_hybrid_test)
    if(TARGET ${target})
      target_compile_definitions(${target} PRIVATE
        QUORLAN_REFERENCE_DIR="${lm_reference_dir}" QUORLAN_PYTHON="${QUORLAN_REFERENCE_PYTHON}")
    endif()
  endforeach()

  file(GLOB lm_reference_cases CONFIGURE_DEPENDS ${lm_reference_dir}/*.json)
  foreach(case_file IN LISTS lm_reference_cases)
    get_filename_component(case ${case_file} NAME_WE)
    add_test(NAME reference_model.${case} COMMAND lm_reference_model_check ${case})
    set_tests_properties(reference_model.${case} PROPERTIES
      TIMEOUT 300 LABELS reference_model ENVIRONMENT "QUORLAN_THREADS=2")
  endforeach()
endif()
