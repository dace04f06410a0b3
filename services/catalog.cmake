# The Hugging Face catalogue client (library services_catalog, no Qt), linked into services.
find_package(nlohmann_json 3.10 REQUIRED)
pkg_check_modules(CATALOG_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

set(_catalog ${CMAKE_CURRENT_LIST_DIR}/catalog)
add_library(services_catalog STATIC ${_catalog}/HuggingFaceAPI.cpp ${_catalog}/HuggingFaceAPI.h)
target_include_directories(services_catalog PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(services_catalog PUBLIC hub Threads::Threads PRIVATE nlohmann_json::nlohmann_json)
target_link_libraries(services PUBLIC services_catalog)

quorlan_add_test(services_catalog_api_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/services_catalog_api_test.cpp
  LIBS services_catalog hub_testing PkgConfig::CATALOG_HTTPLIB)
