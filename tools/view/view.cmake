# zavik-view: the command (tools/zavik-view, Python) and its page template,
# whose scripts are bundled by esbuild from the npm packages that
# tools/view/package-lock.json pins.  The packages are installed into the build
# tree (npm ci), never into the sources; the template inlines the bundle, so a
# page written from it needs nothing but itself.
find_program(ZAVIK_NODE node)
find_program(ZAVIK_NPM npm)
set(ZAVIK_VIEW_DIR ${PROJECT_BINARY_DIR}/view)
set(ZAVIK_VIEW_PAGE ${ZAVIK_VIEW_DIR}/zavik-view-page.html)
file(MAKE_DIRECTORY ${ZAVIK_VIEW_DIR})
if(ZAVIK_NODE AND ZAVIK_NPM)
  set(view_sources ${PROJECT_SOURCE_DIR}/tools/view)
  add_custom_command(OUTPUT ${ZAVIK_VIEW_DIR}/node_modules/.package-lock.json
    COMMAND ${CMAKE_COMMAND} -E copy ${view_sources}/package.json ${view_sources}/package-lock.json ${ZAVIK_VIEW_DIR}
    COMMAND ${ZAVIK_NPM} ci --no-audit --no-fund --loglevel=error
    WORKING_DIRECTORY ${ZAVIK_VIEW_DIR}
    DEPENDS ${view_sources}/package.json ${view_sources}/package-lock.json
    COMMENT "Installing zavik-view's npm packages from tools/view/package-lock.json")
  add_custom_command(OUTPUT ${ZAVIK_VIEW_PAGE}
    COMMAND ${CMAKE_COMMAND} -E env NODE_PATH=${ZAVIK_VIEW_DIR}/node_modules
            ${ZAVIK_NODE} ${view_sources}/build.js ${ZAVIK_VIEW_PAGE}
    DEPENDS ${ZAVIK_VIEW_DIR}/node_modules/.package-lock.json ${view_sources}/build.js
            ${view_sources}/src/main.js ${view_sources}/src/summary.js ${view_sources}/src/page.html ${view_sources}/src/style.css
    COMMENT "Bundling zavik-view's page")
  add_custom_target(zavik_view_page ALL DEPENDS ${ZAVIK_VIEW_PAGE})
  install(FILES ${ZAVIK_VIEW_PAGE} DESTINATION ${CMAKE_INSTALL_DATADIR}/zavik)
  # It reads logs with zavik-stats and captures with zavik-chart, found beside it.
  zavik_install_tool(zavik-view "a ZAVIK session as an interactive page, from its event logs or a capture")
else()
  message(WARNING "node or npm not found: zavik-view's page is not built (tools/packages.sh lists them)")
endif()
