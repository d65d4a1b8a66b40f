# The CPU backend of ggml, built once per instruction-set level as a loadable module
# (libggml-cpu-<tag>.so in QUORVEL_GGML_CPU_DIR). harkwell_ggml_cpu picks the best one the running
# machine supports, so one build runs everywhere on x86-64 and is fast on AVX2, AVX-VNNI and AVX-512.
# The list is ours rather than ggml's fourteen variants: the levels between these buy little for a
# speech model and every variant is a full compile of the backend.
# Needs ggml added before, with GGML_BACKEND_DL on and its own CPU backend off, and cmake/ggml_patches.cmake.

if(NOT CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  message(FATAL_ERROR "the ggml CPU variants are defined for x86-64 only")
endif()

set(QUORVEL_GGML_CPU_DIR ${CMAKE_BINARY_DIR}/ggml-cpu)
set(_ggml_src ${QUORVEL_THIRD_PARTY}/ggml/src)
set(_ggml_cpu_sources
  repack.cpp iqp.cpp hbm.cpp quants.c traits.cpp amx/amx.cpp amx/mmq.cpp
  binary-ops.cpp unary-ops.cpp vec.cpp ops.cpp llamafile/sgemm.cpp arch/x86/quants.c arch/x86/repack.cpp)
list(TRANSFORM _ggml_cpu_sources PREPEND ${_ggml_src}/ggml-cpu/)
# The two files cmake/ggml_patches.cmake changes, from its copies.
list(APPEND _ggml_cpu_sources ${QUORVEL_GGML_PATCHED_SRC}/ggml-cpu/ggml-cpu.c ${QUORVEL_GGML_PATCHED_SRC}/ggml-cpu/ggml-cpu.cpp)

if(GGML_OPENMP_ENABLED)
  find_package(OpenMP REQUIRED)
endif()

# The same compiler switches and definitions as ggml's own variant of that name.
set(_ggml_feat_SSE42 -msse4.2)
set(_ggml_feat_F16C -mf16c)
set(_ggml_feat_FMA -mfma)
set(_ggml_feat_BMI2 -mbmi2)
set(_ggml_feat_AVX -mavx)
set(_ggml_feat_AVX2 -mavx2)
set(_ggml_feat_AVX_VNNI -mavxvnni)
set(_ggml_feat_AVX512 -mavx512f -mavx512cd -mavx512vl -mavx512dq -mavx512bw)
set(_ggml_feat_AVX512_VBMI -mavx512vbmi)
set(_ggml_feat_AVX512_VNNI -mavx512vnni)
set(_ggml_feat_AVX512_BF16 -mavx512bf16)

# The sanitizer build keeps two (its tests check our code, not every kernel level): QUORVEL_GGML_CPU_TAGS.
set(QUORVEL_GGML_CPU_TAGS "x64;haswell;alderlake;skylakex;icelake;zen4" CACHE STRING "CPU variants of ggml to build")
set(QUORVEL_GGML_CPU_VARIANTS "")
function(quorvel_ggml_cpu_variant tag)
  if(NOT tag IN_LIST QUORVEL_GGML_CPU_TAGS)
    return()
  endif()
  set(flags "")
  set(defs "")
  foreach(feat IN LISTS ARGN)
    list(APPEND flags ${_ggml_feat_${feat}})
    list(APPEND defs GGML_${feat})
  endforeach()
  # NDEBUG in every build: the kernels' assert()s on values (a NaN into an activation) are development checks
  # that a release build never has, and a hostile weight must give the same status under the sanitizers.
  set(common_defs GGML_BACKEND_DL GGML_BACKEND_BUILD GGML_BACKEND_SHARED GGML_SCHED_MAX_COPIES=4
      _GNU_SOURCE _XOPEN_SOURCE=600 NDEBUG)

  # The score (which variant this machine can run) is compiled without the variant's switches.
  add_library(ggml-cpu-${tag}-feats OBJECT ${_ggml_src}/ggml-cpu/arch/x86/cpu-feats.cpp)
  target_include_directories(ggml-cpu-${tag}-feats PRIVATE ${_ggml_src} ${_ggml_src}/../include)
  target_compile_definitions(ggml-cpu-${tag}-feats PRIVATE ${common_defs} ${defs})
  target_compile_options(ggml-cpu-${tag}-feats PRIVATE -fno-lto)
  set_target_properties(ggml-cpu-${tag}-feats PROPERTIES POSITION_INDEPENDENT_CODE ON CXX_STANDARD 17)

  add_library(ggml-cpu-${tag} MODULE ${_ggml_cpu_sources})
  target_include_directories(ggml-cpu-${tag} PRIVATE ${_ggml_src}/.. ${_ggml_src} ${_ggml_src}/ggml-cpu)
  target_compile_definitions(ggml-cpu-${tag} PRIVATE ${common_defs} ${defs}
    GGML_USE_LLAMAFILE GGML_USE_CPU_REPACK $<$<BOOL:${GGML_OPENMP_ENABLED}>:GGML_USE_OPENMP>)
  target_compile_options(ggml-cpu-${tag} PRIVATE ${flags})
  target_link_libraries(ggml-cpu-${tag} PRIVATE ggml-base ggml-cpu-${tag}-feats
    $<$<BOOL:${GGML_OPENMP_ENABLED}>:OpenMP::OpenMP_C OpenMP::OpenMP_CXX>)
  # The module's own calls (its start calls ggml_backend_cpu_reg) bind inside it, never to a copy a
  # program that exports its symbols defines.
  target_link_options(ggml-cpu-${tag} PRIVATE -Wl,-Bsymbolic)
  set_target_properties(ggml-cpu-${tag} PROPERTIES
    C_STANDARD 11 C_EXTENSIONS ON CXX_STANDARD 17 CXX_EXTENSIONS OFF
    LIBRARY_OUTPUT_DIRECTORY ${QUORVEL_GGML_CPU_DIR})
  set(QUORVEL_GGML_CPU_VARIANTS ${QUORVEL_GGML_CPU_VARIANTS} ggml-cpu-${tag} PARENT_SCOPE)
endfunction()

quorvel_ggml_cpu_variant(x64)
quorvel_ggml_cpu_variant(haswell   SSE42 AVX F16C FMA AVX2 BMI2)
quorvel_ggml_cpu_variant(alderlake SSE42 AVX F16C FMA AVX2 BMI2 AVX_VNNI)
quorvel_ggml_cpu_variant(skylakex  SSE42 AVX F16C FMA AVX2 BMI2 AVX512)
quorvel_ggml_cpu_variant(icelake   SSE42 AVX F16C FMA AVX2 BMI2 AVX512 AVX512_VBMI AVX512_VNNI)
quorvel_ggml_cpu_variant(zen4      SSE42 AVX F16C FMA AVX2 BMI2 AVX512 AVX512_VBMI AVX512_VNNI AVX512_BF16)
