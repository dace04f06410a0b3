# Mixture-of-experts decoding on the OLMoE-1B-7B layout with random 4-bit weights (bench_moe).
if(TARGET lm_models)
  add_executable(bench_moe ${CMAKE_CURRENT_LIST_DIR}/moe.cpp)
  target_link_libraries(bench_moe PRIVATE quorlan_bench_common lm_models)
endif()
