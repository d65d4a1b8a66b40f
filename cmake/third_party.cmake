# Libraries from Debian packages and the downloads of scripts/fetch-deps.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(spdlog REQUIRED)
find_package(fmt REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)

# Standalone Asio is header-only.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(asio INTERFACE)
target_include_directories(asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
target_compile_definitions(asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(asio INTERFACE Threads::Threads)
# g++ 12 reports Asio's coroutine frames as freed by a mismatched operator delete wherever it inlines
# the frame's allocation into a coroutine: both sides are the frame class's own operator new and
# delete, so the report is false, and which coroutine draws it changes with inlining. The address
# sanitizer build still checks allocation and deallocation pairs at run time.
target_compile_options(asio INTERFACE $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)

# ONNX Runtime 1.22 shared library with the API-21 headers.
set(ORT_ROOT ${QUORVEL_THIRD_PARTY}/onnxruntime)
if(NOT EXISTS ${ORT_ROOT}/lib/libonnxruntime.so.1)
  message(FATAL_ERROR "ONNX Runtime missing in ${ORT_ROOT}: run scripts/setup")
endif()
add_library(onnxruntime::onnxruntime SHARED IMPORTED)
set_target_properties(onnxruntime::onnxruntime PROPERTIES
  IMPORTED_LOCATION ${ORT_ROOT}/lib/libonnxruntime.so.1
  IMPORTED_SONAME libonnxruntime.so.1
  INTERFACE_INCLUDE_DIRECTORIES ${ORT_ROOT}/include/onnxruntime)

# ggml: its core as shared libraries and the CPU backend as modules, one per instruction-set level,
# of which the best one for the running machine is loaded (cmake/ggml_cpu_variants.cmake).
set(GGML_NATIVE OFF CACHE BOOL "" FORCE)
set(GGML_BUILD_TESTS OFF CACHE BOOL "" FORCE)
set(GGML_BUILD_EXAMPLES OFF CACHE BOOL "" FORCE)
set(GGML_OPENMP ON CACHE BOOL "")  # the tsan preset turns it off
set(GGML_BACKEND_DL ON CACHE BOOL "" FORCE)
set(GGML_CPU OFF CACHE BOOL "" FORCE)  # the variants below replace ggml's single CPU backend
# Our own libraries stay static: shared only inside ggml's folder.
set(BUILD_SHARED_LIBS OFF CACHE BOOL "" FORCE)
set(BUILD_SHARED_LIBS ON)
# ggml names its commit (in the configure output and ggml_commit()) by asking git in its source folder, which
# answers with this project's commit: it gets the llama.cpp commit scripts/fetch-deps checked and stamped.
file(STRINGS ${QUORVEL_THIRD_PARTY}/ggml/.stamp _ggml_stamp LIMIT_COUNT 1)
string(SUBSTRING "${_ggml_stamp}" 0 7 _ggml_commit)
file(WRITE ${CMAKE_BINARY_DIR}/ggml-commit.sh "#!/bin/sh\n[ \"$1\" = rev-parse ] && echo ${_ggml_commit}\nexit 0\n")
file(CHMOD ${CMAKE_BINARY_DIR}/ggml-commit.sh PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
  GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(GIT_EXE ${CMAKE_BINARY_DIR}/ggml-commit.sh)
add_subdirectory(${QUORVEL_THIRD_PARTY}/ggml ${CMAKE_BINARY_DIR}/third_party/ggml EXCLUDE_FROM_ALL)
unset(GIT_EXE)
unset(BUILD_SHARED_LIBS)
include(${CMAKE_CURRENT_LIST_DIR}/ggml_patches.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/ggml_cpu_variants.cmake)
# Whoever links ggml gets the loader and the CPU backend's entry points (harkwell/ggml_cpu).
target_link_libraries(ggml INTERFACE harkwell_ggml_cpu)

set(QUORVEL_SILERO_DIR ${QUORVEL_THIRD_PARTY}/models/silero-vad)
# Fixture generators need Debian's python with onnx and numpy, not a pyenv one first on PATH.
set(QUORVEL_PYTHON /usr/bin/python3 CACHE FILEPATH "Python with Debian's onnx and numpy")
