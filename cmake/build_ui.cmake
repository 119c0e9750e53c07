# Runs Vite's production build of ui/ into OUT_DIR; stops the build with a
# message that says what to install when Node.js or the node modules are missing.
# Vite builds from the local node_modules and reaches no network.

if(NOT NODE OR NOT EXISTS "${NODE}")
  message(FATAL_ERROR
    "Node.js was not found, and the web interface (ui/) cannot be built without it.\n"
    "Install it with scripts/install-deps (Debian: apt-get install nodejs npm), then configure again.")
endif()
if(NOT EXISTS "${UI_DIR}/node_modules/vite/bin/vite.js" OR NOT EXISTS "${UI_DIR}/node_modules/@preact/preset-vite")
  message(FATAL_ERROR
    "ui/node_modules is missing or incomplete, and the web interface cannot be built without it.\n"
    "Run scripts/install-deps, or in ${UI_DIR}: npm ci --ignore-scripts")
endif()
if(NOT EXISTS "${UI_DIR}/node_modules/swagger-ui-dist/swagger-ui-bundle.js")
  message(FATAL_ERROR "ui/node_modules lacks swagger-ui-dist: run npm ci --ignore-scripts in ${UI_DIR}")
endif()

execute_process(
  COMMAND ${CMAKE_COMMAND} -E env BRISOL_UI_OUT=${OUT_DIR} NODE_ENV=production
    "${NODE}" node_modules/vite/bin/vite.js build --logLevel warn
  WORKING_DIRECTORY "${UI_DIR}"
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "Building the web interface failed (vite build exited with ${result})")
endif()
if(NOT EXISTS "${OUT_DIR}/index.html")
  message(FATAL_ERROR "The web interface build left no index.html in ${OUT_DIR}")
endif()
