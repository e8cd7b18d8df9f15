# The library's calls in section 3, written by hand: man/man3/PAGE.3, the
# version and the installed paths written in (configure_file), and for each
# other call the page describes a page of one line that sources it, so that
# man finds every call by its name.  Each group is PAGE then those calls;
# tests/installed_package_test.sh checks that every call cmake/zavik.map
# exports has its page.  Needs no help2man.
set(zavik_man3_groups
  "zavik_socket zavik_bind zavik_accept zavik_connect zavik_send zavik_recv zavik_close"
  "zavik_set_options zavik_set_event_log"
  "zavik_engine zavik_engine_config_init zavik_engine_new zavik_engine_free zavik_engine_input
   zavik_engine_next_deadline zavik_engine_on_deadline zavik_engine_socket zavik_engine_bind zavik_engine_accept
   zavik_engine_connect zavik_engine_send zavik_engine_close zavik_engine_recv zavik_engine_state
   zavik_datagram_header"
  "zavik_core get_full_stream get_zavik_header get_zavik_data print_header initialize_components IP_send IP_recv
   full_send get_now_time_usec get_now_time_msec set_loss_rate set_loss_seed zavik_core_send app_buffer_put
   app_buffer_full app_buffer_get min_size print_received_text process_received_PDU")
foreach(group IN LISTS zavik_man3_groups)
  separate_arguments(calls UNIX_COMMAND "${group}")
  list(POP_FRONT calls page)
  configure_file(${PROJECT_SOURCE_DIR}/man/man3/${page}.3 ${zavik_man_dir}/man3/${page}.3 @ONLY)
  set(files ${zavik_man_dir}/man3/${page}.3)
  foreach(call IN LISTS calls)
    file(CONFIGURE OUTPUT ${zavik_man_dir}/man3/${call}.3 CONTENT ".so man3/${page}.3\n" @ONLY)
    list(APPEND files ${zavik_man_dir}/man3/${call}.3)
  endforeach()
  install(FILES ${files} DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)
endforeach()
