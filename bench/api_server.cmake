# Load on the API server over loopback (scripted runtime, then a tiny generated model).
if(TARGET services_inference AND TARGET services_testing)
  pkg_check_modules(BENCH_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  add_executable(bench_api_server ${CMAKE_CURRENT_LIST_DIR}/api_server.cpp)
  target_link_libraries(bench_api_server PRIVATE services_inference services_testing quorlan_bench_common
    model_fixtures PkgConfig::BENCH_HTTPLIB)
endif()
