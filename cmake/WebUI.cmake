# The web interface: ui/ is built by Vite into ${CMAKE_BINARY_DIR}/ui/dist,
# which the API server embeds (it reads BRISOL_UI_DIST_DIR and depends on the
# target brisol_ui_dist). Any change under ui/ rebuilds the tree.

set(BRISOL_UI_SOURCE_DIR ${CMAKE_SOURCE_DIR}/ui)
set(BRISOL_UI_DIST_DIR ${CMAKE_BINARY_DIR}/ui/dist CACHE PATH "The built web interface that the executable embeds" FORCE)
# Touched after every successful build of the tree: a file-level dependency
# for steps that read the tree.
set(BRISOL_UI_DIST_STAMP ${CMAKE_BINARY_DIR}/ui/dist.stamp)

find_program(BRISOL_NODE_EXECUTABLE NAMES node nodejs)

file(GLOB_RECURSE brisol_ui_inputs CONFIGURE_DEPENDS
  ${BRISOL_UI_SOURCE_DIR}/src/*
  ${BRISOL_UI_SOURCE_DIR}/public/*
  ${BRISOL_UI_SOURCE_DIR}/swagger/*)
list(APPEND brisol_ui_inputs
  ${BRISOL_UI_SOURCE_DIR}/index.html
  ${BRISOL_UI_SOURCE_DIR}/vite.config.ts
  ${BRISOL_UI_SOURCE_DIR}/tsconfig.json
  ${BRISOL_UI_SOURCE_DIR}/package.json
  ${BRISOL_UI_SOURCE_DIR}/package-lock.json
  ${CMAKE_SOURCE_DIR}/cmake/build_ui.cmake)

add_custom_command(
  OUTPUT ${BRISOL_UI_DIST_STAMP} ${BRISOL_UI_DIST_DIR}/index.html
  COMMAND ${CMAKE_COMMAND}
    -DNODE=${BRISOL_NODE_EXECUTABLE}
    -DUI_DIR=${BRISOL_UI_SOURCE_DIR}
    -DOUT_DIR=${BRISOL_UI_DIST_DIR}
    -P ${CMAKE_SOURCE_DIR}/cmake/build_ui.cmake
  COMMAND ${CMAKE_COMMAND} -E touch ${BRISOL_UI_DIST_STAMP}
  DEPENDS ${brisol_ui_inputs}
  COMMENT "Building the web interface (ui/) into ${BRISOL_UI_DIST_DIR}"
  VERBATIM)
add_custom_target(brisol_ui_dist DEPENDS ${BRISOL_UI_DIST_STAMP})
