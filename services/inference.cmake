# The inference engine and the OpenAI-compatible API server (library services_inference),
# the scripted runtime their tests use (services_testing), and their plug-in into `quorlan`.
if(NOT TARGET quorlan_app_core)
  return()
endif()

find_package(Qt6 6.4 REQUIRED COMPONENTS Core)
find_package(nlohmann_json 3.10 REQUIRED)
pkg_check_modules(SERVICES_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

set(_dir ${CMAKE_CURRENT_LIST_DIR})
add_library(services_inference STATIC
  ${_dir}/APIServer.cpp ${_dir}/APIServer.h
  ${_dir}/InferenceEngine.cpp ${_dir}/InferenceEngine.h
  ${_dir}/Secrets.cpp ${_dir}/Secrets.h
  ${_dir}/ServiceFactory.cpp ${_dir}/ServiceFactory.h
  ${_dir}/api/ChatApi.cpp ${_dir}/api/ChatApi.h
  ${_dir}/api/HttpService.cpp ${_dir}/api/HttpService.h
  ${_dir}/api/MainThreadGate.cpp ${_dir}/api/MainThreadGate.h
  ${_dir}/engine/DefaultRuntime.cpp ${_dir}/engine/Runtime.h
  ${_dir}/engine/GenerateStream.cpp ${_dir}/engine/GenerateStream.h
)
set_target_properties(services_inference PROPERTIES AUTOMOC ON)
target_include_directories(services_inference PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(services_inference
  PUBLIC quorlan_app_core hub nlohmann_json::nlohmann_json Qt6::Core Threads::Threads
  PRIVATE PkgConfig::SERVICES_HTTPLIB lm_models)

# the model manager, when it is built beside
if(TARGET services AND EXISTS ${_dir}/ModelManager.h)
  target_link_libraries(services_inference PUBLIC services)
  target_compile_definitions(services_inference PRIVATE QUORLAN_HAVE_MODEL_MANAGER)
endif()

if(TARGET quorlan)
  target_link_libraries(quorlan PRIVATE services_inference)
  target_compile_definitions(quorlan PRIVATE QUORLAN_WITH_SERVICES)
endif()

add_library(services_testing STATIC ${_dir}/testing/FakeRuntime.cpp ${_dir}/testing/FakeRuntime.h)
target_include_directories(services_testing PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(services_testing PUBLIC hub nlohmann_json::nlohmann_json Threads::Threads)

set(_test_libs quorlan_app_testmain services_inference services_testing hub_testing PkgConfig::SERVICES_HTTPLIB)
foreach(topic engine_load engine_generate api_routes api_chat api_concurrency api_lifecycle)
  if(EXISTS ${_dir}/tests/services_${topic}_test.cpp)
    quorlan_add_test(services_${topic}_test
      SOURCES ${_dir}/tests/services_${topic}_test.cpp
      LIBS ${_test_libs}
      ENVIRONMENT QT_QPA_PLATFORM=offscreen)
  endif()
endforeach()

# the engine and the server over the real runtime, with tiny generated model folders
quorlan_add_test(services_tiny_model_test
  SOURCES ${_dir}/tests/services_tiny_model_test.cpp
  LIBS ${_test_libs} lm_models model_fixtures
  ENVIRONMENT QT_QPA_PLATFORM=offscreen)

# the application itself, started without a display, serving a tiny model
if(TARGET quorlan AND QUORLAN_BUILD_TESTS)
  quorlan_add_test(services_app_serving_test
    SOURCES ${_dir}/tests/services_app_serving_test.cpp
    LIBS ${_test_libs} model_fixtures
    ENVIRONMENT QT_QPA_PLATFORM=offscreen)
  target_compile_definitions(services_app_serving_test PRIVATE QUORLAN_APP_PATH="$<TARGET_FILE:quorlan>"
    # where scripts/setup.sh installs the OpenAI client, and the script that drives it
    QUORLAN_OPENAI_CLIENT_DIR="${PROJECT_BINARY_DIR}/npm"
    QUORLAN_OPENAI_CLIENT_CHECK="${_dir}/tests/openai_client/check.cjs")
  add_dependencies(services_app_serving_test quorlan)
endif()
