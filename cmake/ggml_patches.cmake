# Our changes to the pinned ggml, kept as patches in ggml_patches/ and applied to copies of the files in the build
# tree; the copies replace the originals in ggml-base and in the CPU variants (cmake/ggml_cpu_variants.cmake), so
# the fetched tree stays as its hash says. A patch that no longer applies stops the configure.
# Include after ggml is added; sets QUORVEL_GGML_PATCHED_SRC, the patched copy of ggml's src/.

set(_ggml_patches ${CMAKE_CURRENT_LIST_DIR}/ggml_patches/out_of_memory.patch)
set(_ggml_patched_files ggml.c ggml-alloc.c ggml-backend.cpp ggml-cpu/ggml-cpu.c ggml-cpu/ggml-cpu.cpp)
set(QUORVEL_GGML_PATCHED_SRC ${CMAKE_BINARY_DIR}/ggml-patched/src)

find_program(QUORVEL_PATCH_PROGRAM patch REQUIRED)
set(_stage ${CMAKE_BINARY_DIR}/ggml-patched/stage)
file(REMOVE_RECURSE ${_stage})
foreach(f IN LISTS _ggml_patched_files)
  # configure_file also makes a change of the original re-run the configure
  configure_file(${QUORVEL_THIRD_PARTY}/ggml/src/${f} ${_stage}/src/${f} COPYONLY)
endforeach()
foreach(p IN LISTS _ggml_patches)
  execute_process(COMMAND ${QUORVEL_PATCH_PROGRAM} -p1 --batch --forward --silent -d ${_stage} -i ${p}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "ggml patch ${p} does not apply to ${QUORVEL_THIRD_PARTY}/ggml:\n${out}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${p})
endforeach()
# Only a changed file is copied over, so a configure does not rebuild ggml.
foreach(f IN LISTS _ggml_patched_files)
  get_filename_component(dir ${QUORVEL_GGML_PATCHED_SRC}/${f} DIRECTORY)
  file(MAKE_DIRECTORY ${dir})
  file(COPY_FILE ${_stage}/src/${f} ${QUORVEL_GGML_PATCHED_SRC}/${f} ONLY_IF_DIFFERENT)
endforeach()

get_target_property(_ggml_base_sources ggml-base SOURCES)
list(TRANSFORM _ggml_base_sources REPLACE "^(ggml\\.c|ggml-alloc\\.c|ggml-backend\\.cpp)$" "${QUORVEL_GGML_PATCHED_SRC}/\\1")
set_property(TARGET ggml-base PROPERTY SOURCES ${_ggml_base_sources})
