# The web front end (ui/): `npm run build` writes the two documents and their hashed assets to
# ui/dist, which the program serves to its windows. Needs `npm ci` in ui/ first (scripts/setup).
set(QUORVEL_UI_DIR ${CMAKE_SOURCE_DIR}/ui)
# The Node.js that scripts/setup unpacked where the system's is too old (Debian 12 ships 18) comes first,
# whatever PATH says: a hand-run preset from a plain shell builds as the scripts do. Its npm and the
# programs npm starts (vite, vitest) look for `node` on PATH, so every command below gets its folder first.
set(_setup_node_bin ${QUORVEL_THIRD_PARTY}/node/bin)
if(EXISTS ${_setup_node_bin}/node AND EXISTS ${_setup_node_bin}/npm)
  set(QUORVEL_NODE ${_setup_node_bin}/node CACHE FILEPATH "Node.js for the front end" FORCE)
  set(QUORVEL_NPM ${_setup_node_bin}/npm CACHE FILEPATH "npm for the front end" FORCE)
else()
  find_program(QUORVEL_NPM npm)
  find_program(QUORVEL_NODE node)
endif()

if(NOT QUORVEL_NPM OR NOT QUORVEL_NODE)
  message(WARNING "node/npm not found: the front end (ui/) is not built; run scripts/setup")
  return()
endif()
execute_process(COMMAND ${QUORVEL_NODE} -p "process.versions.node.split('.')[0]"
  OUTPUT_VARIABLE _node_major OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _node_rc)
if(NOT _node_rc EQUAL 0 OR _node_major LESS 20)
  message(FATAL_ERROR "the front end needs Node.js 20 or newer; ${QUORVEL_NODE} is ${_node_major}: "
    "run scripts/setup (it unpacks Node.js 20 into third_party/node)")
endif()
get_filename_component(QUORVEL_NODE_DIR ${QUORVEL_NODE} DIRECTORY)
# For add_custom_command: the node folder ahead of the caller's PATH.
set(QUORVEL_NODE_ENV ${CMAKE_COMMAND} -E env --modify PATH=path_list_prepend:${QUORVEL_NODE_DIR})
set(QUORVEL_UI_DIST ${QUORVEL_UI_DIR}/dist)

file(GLOB_RECURSE _ui_sources CONFIGURE_DEPENDS ${QUORVEL_UI_DIR}/src/*)
set(_ui_stamp ${CMAKE_BINARY_DIR}/ui-build.stamp)
add_custom_command(
  OUTPUT ${_ui_stamp}
  COMMAND ${QUORVEL_NODE_ENV} --unset=NODE_ENV ${QUORVEL_NPM} run --silent build
  COMMAND ${CMAKE_COMMAND} -E touch ${_ui_stamp}
  WORKING_DIRECTORY ${QUORVEL_UI_DIR}
  DEPENDS ${_ui_sources}
    ${QUORVEL_UI_DIR}/index.html ${QUORVEL_UI_DIR}/floating.html ${QUORVEL_UI_DIR}/vite.config.js
    ${CMAKE_SOURCE_DIR}/tools/ui/icon_css.mjs
    ${QUORVEL_UI_DIR}/package.json ${QUORVEL_UI_DIR}/package-lock.json
  COMMENT "Building the web front end (ui/dist)"
  VERBATIM)
# Targets that embed or serve the front end depend on this one.
add_custom_target(quorvel_ui ALL DEPENDS ${_ui_stamp})
