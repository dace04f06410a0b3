# quorlan_add_test(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>]
#                  [ENVIRONMENT <VAR=value...>])
# Builds one GoogleTest executable and registers its cases with CTest.
function(quorlan_add_test name)
  if(NOT QUORLAN_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    QUORLAN_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    QUORLAN_TESTDATA_DIR="${PROJECT_SOURCE_DIR}/testdata")
  # empty values would shift the property list, so only given ones are passed
  set(props TIMEOUT 600)
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  if(T_ENVIRONMENT)
    list(APPEND props ENVIRONMENT "${T_ENVIRONMENT}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES ${props})
endfunction()

# quorlan_add_fuzz_target(<name> SOURCES <files...> LIBS <targets...> CORPUS <folder>)
# A libFuzzer target over LLVMFuzzerTestOneInput. With QUORLAN_FUZZ: the fuzzer program (the
# whole tree is then built with the sanitizers). Otherwise, with the tests: the harness
# with a driver that runs it once over every file of the seed corpus, registered as the
# test <name>_corpus, so that the harness keeps compiling and its corpus keeps passing.
function(quorlan_add_fuzz_target name)
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  if(QUORLAN_FUZZ)
    add_executable(${name} ${F_SOURCES})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set(command ${name} -runs=0 ${F_CORPUS})
  elseif(QUORLAN_BUILD_TESTS)
    add_executable(${name} ${F_SOURCES} ${PROJECT_SOURCE_DIR}/fuzz/standalone_main.cpp)
    set(command ${name} ${F_CORPUS})
  else()
    return()
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  set_property(GLOBAL APPEND PROPERTY QUORLAN_FUZZ_TARGETS ${name})
  if(QUORLAN_BUILD_TESTS)
    add_test(NAME ${name}_corpus COMMAND ${command})
    set_tests_properties(${name}_corpus PROPERTIES TIMEOUT 600 LABELS fuzz
      ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QUORLAN_THREADS=2")
  endif()
endfunction()
