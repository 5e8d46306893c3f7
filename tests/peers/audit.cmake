# The audit routes and the access-log reader driven through the dev host with curl, jq and python3.
if(TARGET nuvrel-devhost)
  add_test(NAME audit_api_devhost
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/audit_api.sh $<TARGET_FILE:nuvrel-devhost>)
endif()
