# The programs and tools an install puts in bin/, each under the project's
# name and with a manual page that help2man makes from its --help and
# --version at build time (none, with a note, when help2man is missing).
#   zavik_install_program(TARGET NAME DESCRIPTION)  a program built here, installed as NAME
#   zavik_install_tool(NAME DESCRIPTION)            tools/NAME (Python), installed as NAME
# DESCRIPTION is the manual page's one line under NAME.  Each page's EXAMPLES
# and SEE ALSO come after what --help says, from man/NAME.h2m.in (help2man's
# --include), with the installed paths written in.
find_program(ZAVIK_HELP2MAN help2man)
if(NOT ZAVIK_HELP2MAN)
  message(STATUS "help2man not found: no manual pages (tools/packages.sh lists it)")
endif()
set(zavik_man_dir ${PROJECT_BINARY_DIR}/man)
# Where the pages say the installed files lie.
set(ZAVIK_EVENTS_DOC ${CMAKE_INSTALL_FULL_DOCDIR}/events.md)
set(ZAVIK_DISSECTOR ${CMAKE_INSTALL_FULL_DATADIR}/zavik/zavik.lua)

# Installs FILE as bin/NAME with its page.  help2man runs the program by the
# name it is installed as, through a link in man/bin, so that the page's usage
# lines name it so.
function(zavik_install_as name file depends description)
  install(PROGRAMS ${file} DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME ${name})
  if(NOT ZAVIK_HELP2MAN)
    return()
  endif()
  set(page ${zavik_man_dir}/man1/${name}.1)
  set(sections ${zavik_man_dir}/${name}.h2m)
  configure_file(${PROJECT_SOURCE_DIR}/man/${name}.h2m.in ${sections} @ONLY)
  add_custom_command(OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${zavik_man_dir}/bin ${zavik_man_dir}/man1
    COMMAND ${CMAKE_COMMAND} -E create_symlink ${file} ${zavik_man_dir}/bin/${name}
    COMMAND ${ZAVIK_HELP2MAN} --no-info --section=1 --name=${description} --include=${sections} --output=${page}
            ${zavik_man_dir}/bin/${name}
    DEPENDS ${depends} ${sections} VERBATIM)
  add_custom_target(zavik_man_${name} ALL DEPENDS ${page})
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endfunction()

function(zavik_install_program target name description)
  zavik_install_as(${name} $<TARGET_FILE:${target}> ${target} "${description}")
endfunction()

# The installed copy is tools/NAME with the project's version written in
# (configure_file: @PROJECT_VERSION@), so it answers --version away from the
# source tree.
function(zavik_install_tool name description)
  configure_file(${PROJECT_SOURCE_DIR}/tools/${name} ${PROJECT_BINARY_DIR}/tools/${name} @ONLY)
  zavik_install_as(${name} ${PROJECT_BINARY_DIR}/tools/${name} ${PROJECT_BINARY_DIR}/tools/${name} "${description}")
endfunction()
