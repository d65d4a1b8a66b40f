# The web front end (ui/): `npm run build` writes the two documents and their hashed assets to
# ui/dist, which the program serves to its windows. Needs `npm ci` in ui/ first (scripts/setup).
set(QUORVEL_UI_DIR ${CMAKE_SOURCE_DIR}/ui)
find_program(QUORVEL_NPM npm)
find_program(QUORVEL_NODE node)

if(NOT QUORVEL_NPM OR NOT QUORVEL_NODE)
  message(WARNING "node/npm not found: the front end (ui/) is not built; run scripts/setup")
  return()
endif()
set(QUORVEL_UI_DIST ${QUORVEL_UI_DIR}/dist)

file(GLOB_RECURSE _ui_sources CONFIGURE_DEPENDS ${QUORVEL_UI_DIR}/src/*)
set(_ui_stamp ${CMAKE_BINARY_DIR}/ui-build.stamp)
add_custom_command(
  OUTPUT ${_ui_stamp}
  COMMAND ${CMAKE_COMMAND} -E env --unset=NODE_ENV ${QUORVEL_NPM} run --silent build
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
