# The command line driven as a process: grammar, help screens and statuses; vault discovery and
# tokens judged by python and the Secret Service.
if(TARGET nuvrel)
  add_test(NAME cli_args
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/cli_args.sh $<TARGET_FILE:nuvrel> ${CMAKE_SOURCE_DIR}/tests/fixtures/cli)
  add_test(NAME cli_tokens
           COMMAND dbus-run-session -- bash ${CMAKE_SOURCE_DIR}/tests/e2e/cli_tokens.sh $<TARGET_FILE:nuvrel>)
endif()
if(TARGET nuvrel)
  add_test(NAME cli_api
           COMMAND dbus-run-session -- bash ${CMAKE_SOURCE_DIR}/tests/e2e/cli_api.sh $<TARGET_FILE:nuvrel>
                   ${CMAKE_SOURCE_DIR}/tests/standins/routed_api.py)
endif()
if(TARGET nuvrel)
  add_test(NAME cli_files
           COMMAND dbus-run-session -- bash ${CMAKE_SOURCE_DIR}/tests/e2e/cli_files.sh $<TARGET_FILE:nuvrel>
                   ${CMAKE_SOURCE_DIR}/tests/standins/routed_api.py)
endif()
