# Parallel writes of one page through the local API, each acknowledged one kept, against the
# desktop host and the headless host, judged with curl, jq and python-cryptography.
if(TARGET nuvrel-devhost)
  add_test(NAME api_parallel_writes_devhost
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/api_parallel_writes.sh $<TARGET_FILE:nuvrel-devhost>)
endif()
if(TARGET nuvrel-devhost AND TARGET nuvrel)
  add_test(NAME api_parallel_writes_serve
           COMMAND ${CMAKE_COMMAND} -E env API_HOST=serve NUVREL_BIN=$<TARGET_FILE:nuvrel>
                   bash ${CMAKE_SOURCE_DIR}/tests/e2e/api_parallel_writes.sh $<TARGET_FILE:nuvrel-devhost>)
endif()
