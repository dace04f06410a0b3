# Tests of the quantization ops and gathered products through the array API.
quorlan_add_test(array_quant_ops_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/quant_ops_test.cpp LIBS mx)
if(QUORLAN_BUILD_TESTS)
  # The same cases on the narrower vector paths.
  foreach(level avx2 scalar)
    add_test(NAME array_quant_ops_${level} COMMAND array_quant_ops_test)
    set_tests_properties(array_quant_ops_${level} PROPERTIES ENVIRONMENT "QUORLAN_CPU=${level}" TIMEOUT 600)
  endforeach()
endif()
if(QUORLAN_BUILD_TESTS)
  # The AVX2 kernels without AVX-VNNI where the machine has it.
  add_test(NAME array_quant_kernels_avx2_plain COMMAND array_quant_kernels_test)
  set_tests_properties(array_quant_kernels_avx2_plain PROPERTIES ENVIRONMENT "QUORLAN_CPU=avx2;QUORLAN_AVXVNNI=0" TIMEOUT 600)
endif()
