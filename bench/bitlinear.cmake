# The ternary linear layer on packed weights: decode-step bandwidth and prefill rate
# (bench_bitlinear).
if(TARGET lm_models)
  add_executable(bench_bitlinear ${CMAKE_CURRENT_LIST_DIR}/bitlinear.cpp)
  target_link_libraries(bench_bitlinear PRIVATE quorlan_bench_common lm_models)
endif()
