# Tests of the fused kernels (plain pointers, every instruction set) and of the fused
# operations, conv1d, activations and the kernel registry.
quorlan_add_test(array_fast_kernel_norm_rope_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/fast_kernel_norm_rope_test.cpp LIBS mx)
quorlan_add_test(array_fast_kernel_sdpa_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/fast_kernel_sdpa_test.cpp LIBS mx)
quorlan_add_test(array_fast_kernel_conv_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/fast_kernel_conv_test.cpp LIBS mx)
quorlan_add_test(array_fast_ops_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/fast_ops_test.cpp LIBS mx)
quorlan_add_test(array_fast_quantized_sdpa_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/fast_quantized_sdpa_test.cpp LIBS mx)
