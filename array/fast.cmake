# Fused operations (rms/layer norm, rope, attention, conv1d, activations), the native
# kernel registry, and their kernels: one file per instruction set, each entering its
# vector code through a target region after a run-time feature check.
target_sources(mx PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/fast.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/fast_conv.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/fast_activations.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/fast_registry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kernels/fast/dispatch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kernels/fast/isa_scalar.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kernels/fast/isa_avx2.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kernels/fast/isa_avx512.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/fast_quantized_sdpa.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kernels/fast/quantized_sdpa.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kernels/fast/qsdpa_scalar.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kernels/fast/qsdpa_avx2.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kernels/fast/qsdpa_avx512.cpp
)
# Clang does not take the target region from the pragma: give those two files the flags.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(MX_FAST_AVX2_FLAGS -mavx2 -mfma -mf16c -mbmi -mbmi2 -mlzcnt -mpopcnt)
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/kernels/fast/isa_avx2.cpp ${CMAKE_CURRENT_LIST_DIR}/kernels/fast/qsdpa_avx2.cpp PROPERTIES COMPILE_OPTIONS "${MX_FAST_AVX2_FLAGS}")
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/kernels/fast/isa_avx512.cpp ${CMAKE_CURRENT_LIST_DIR}/kernels/fast/qsdpa_avx512.cpp PROPERTIES COMPILE_OPTIONS
    "${MX_FAST_AVX2_FLAGS};-mavx512f;-mavx512bw;-mavx512dq;-mavx512vl")
endif()
