# The Mamba-2 state-space step: one decoded token through the native kernel against the
# quadratic form, as a fraction of the machine's read bandwidth (bench_ssm).
if(TARGET lm_models)
  add_executable(bench_ssm ${CMAKE_CURRENT_LIST_DIR}/ssm_step.cpp)
  target_link_libraries(bench_ssm PRIVATE quorlan_bench_common lm_models)
endif()
