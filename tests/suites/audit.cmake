# The audit routes and the access-log reader driven through the dev host with curl, jq and python3.
if(TARGET nuvrel-devhost)
  add_test(NAME audit_api_devhost
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/audit_api.sh $<TARGET_FILE:nuvrel-devhost>)
endif()
# The same route checks against `nuvrel serve run` (the headless host).
if(TARGET nuvrel-devhost AND TARGET nuvrel)
  add_test(NAME audit_api_serve
           COMMAND ${CMAKE_COMMAND} -E env API_HOST=serve NUVREL_BIN=$<TARGET_FILE:nuvrel>
                   bash ${CMAKE_SOURCE_DIR}/tests/e2e/audit_api.sh $<TARGET_FILE:nuvrel-devhost>)
endif()
