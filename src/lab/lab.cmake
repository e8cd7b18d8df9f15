# The laboratory: zavik-lab, the engine objects of the library run in
# virtual time, a client's and a server's in one thread of one process.
add_executable(zavik-lab
  src/lab/main.cpp
  src/lab/command_line.cpp
  src/lab/session.cpp
  src/lab/machine.cpp
  src/lab/network.cpp
  src/lab/report.cpp
  src/lab/window_model.cpp
  src/lab/capture.cpp
  src/lab/output_file.cpp
  src/lab/progress.cpp)
target_include_directories(zavik-lab PRIVATE ${PROJECT_SOURCE_DIR}/include ${PROJECT_BINARY_DIR}/include
  ${PROJECT_SOURCE_DIR}/src/lab ${PROJECT_SOURCE_DIR}/src/zavik ${PROJECT_SOURCE_DIR}/src/api/zavik_core)
target_compile_definitions(zavik-lab PRIVATE
  ZAVIK_LAB_TOOLS_DIR="${PROJECT_SOURCE_DIR}/tools"
  ZAVIK_LAB_VIEW_PAGE="${PROJECT_BINARY_DIR}/view/zavik-view-page.html")
target_link_libraries(zavik-lab PRIVATE zavik_internal Threads::Threads)
# A run of the laboratory is often short: the C++ runtime linked in rather
# than loaded takes about a millisecond off its start.  Not under a
# sanitizer, whose runtime brings its own operator new.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize")
  target_link_options(zavik-lab PRIVATE -static-libstdc++ -static-libgcc)
endif()

if(ZAVIK_BUILD_TESTS)
  add_subdirectory(tests/lab)
endif()
