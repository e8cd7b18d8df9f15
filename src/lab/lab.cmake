# The laboratory: zavik-lab and its two side modules.  Each module is the
# unchanged engine and core with the laboratory's platform under them; the
# program loads both, the client's and the server's, so that each side has
# globals of its own.  Two modules from the same objects, rather than two
# copies of one file made at run time, so that nothing is written to /tmp
# and a sanitizer's report can name the module's file.
foreach(role client server)
  add_library(zavik_lab_${role} MODULE
    $<TARGET_OBJECTS:zavik_core_objects>
    $<TARGET_OBJECTS:zavik_engine_objects>
    ${PROJECT_SOURCE_DIR}/src/lab/side_platform.cpp)
  set_target_properties(zavik_lab_${role} PROPERTIES PREFIX "" CXX_VISIBILITY_PRESET default)
  target_include_directories(zavik_lab_${role} PRIVATE ${PROJECT_SOURCE_DIR}/include
    ${PROJECT_SOURCE_DIR}/src/api/zavik_core ${PROJECT_SOURCE_DIR}/src/zavik ${PROJECT_SOURCE_DIR}/src/lab)
  # Its own calls bind inside the module, whatever the program exports.
  target_link_options(zavik_lab_${role} PRIVATE -Wl,-Bsymbolic ${ZAVIK_LAB_MODULE_LINK_FLAGS})
  target_link_libraries(zavik_lab_${role} PRIVATE Threads::Threads)
endforeach()

set(ZAVIK_LAB_MODULE_DIR ${CMAKE_INSTALL_LIBDIR}/zavik)
add_executable(zavik-lab
  src/lab/main.cpp
  src/lab/command_line.cpp
  src/lab/session.cpp
  src/lab/scheduler.cpp
  src/lab/network.cpp
  src/lab/report.cpp
  src/lab/capture.cpp
  src/lab/progress.cpp
  ${PROJECT_SOURCE_DIR}/src/api/zavik_core/wire.cpp
  ${PROJECT_SOURCE_DIR}/src/api/zavik_core/options.cpp)
target_include_directories(zavik-lab PRIVATE ${PROJECT_SOURCE_DIR}/include ${PROJECT_BINARY_DIR}/include
  ${PROJECT_SOURCE_DIR}/src/lab ${PROJECT_SOURCE_DIR}/src/api/zavik_core)
target_compile_definitions(zavik-lab PRIVATE
  ZAVIK_LAB_BUILD_MODULES="$<TARGET_FILE_DIR:zavik_lab_client>"
  ZAVIK_LAB_INSTALLED_MODULES="${ZAVIK_LAB_MODULE_DIR}"
  ZAVIK_LAB_TOOLS_DIR="${PROJECT_SOURCE_DIR}/tools"
  ZAVIK_LAB_VIEW_PAGE="${PROJECT_BINARY_DIR}/view/zavik-view-page.html")
target_link_libraries(zavik-lab PRIVATE Threads::Threads ${CMAKE_DL_LIBS})
add_dependencies(zavik-lab zavik_lab_client zavik_lab_server)

# The program and zavik-chart, which --chart finds beside it, are installed
# with the others (CMakeLists.txt); the modules here.
install(TARGETS zavik_lab_client zavik_lab_server LIBRARY DESTINATION ${ZAVIK_LAB_MODULE_DIR})

if(ZAVIK_BUILD_TESTS)
  add_subdirectory(tests/lab)
endif()
