# The import history and the share log through the dev host, judged by CPython and git.
if(TARGET nuvrel-devhost)
  add_test(NAME record_logs_devhost
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/record_logs.sh $<TARGET_FILE:nuvrel-devhost>
                   ${NUVREL_PEERS_DIR}/record_logs_check.py)
endif()
