# The local API server driven through the dev host with curl, jq and python3.
if(TARGET nuvrel-devhost)
  add_test(NAME local_api_devhost
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/local_api.sh $<TARGET_FILE:nuvrel-devhost>)
endif()
if(TARGET nuvrel-devhost)
  add_test(NAME api_approvals_devhost
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/api_approvals.sh $<TARGET_FILE:nuvrel-devhost>)
endif()
