# The release tree that scripts/package lays out with `cmake --install`: the program at its top, the
# shared libraries it was linked with in lib/ and ggml's CPU modules in ggml-cpu/ (where the program
# looks first), each found through $ORIGIN, so the tree runs from whatever folder it is unpacked into.
# The pages are compiled into the program. Everything else it needs is a Debian package.
if(NOT TARGET quorvel)
  return()
endif()

set_target_properties(quorvel PROPERTIES INSTALL_RPATH "$ORIGIN/lib")
install(TARGETS quorvel RUNTIME DESTINATION .)

# ggml's core libraries; scripts/package puts each under its soname (an update archive holds no links).
set_target_properties(ggml ggml-base PROPERTIES INSTALL_RPATH "$ORIGIN")
install(TARGETS ggml ggml-base LIBRARY DESTINATION lib NAMELINK_SKIP
  PUBLIC_HEADER DESTINATION include COMPONENT ggml_headers EXCLUDE_FROM_ALL)
install(FILES ${ORT_ROOT}/lib/libonnxruntime.so.1 DESTINATION lib)

set_target_properties(${QUORVEL_GGML_CPU_VARIANTS} PROPERTIES INSTALL_RPATH "$ORIGIN/../lib")
install(TARGETS ${QUORVEL_GGML_CPU_VARIANTS} LIBRARY DESTINATION ggml-cpu)

# The licences of what the tree carries besides our own code.
install(FILES ${QUORVEL_THIRD_PARTY}/ggml/LICENSE DESTINATION licenses RENAME ggml.txt)
install(FILES ${ORT_ROOT}/COPYRIGHT.debian DESTINATION licenses RENAME onnxruntime.txt)
