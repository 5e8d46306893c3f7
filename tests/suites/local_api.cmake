# The local API server driven through the dev host with curl, jq and python3.
if(TARGET nuvrel-devhost)
  add_test(NAME local_api_devhost
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/local_api.sh $<TARGET_FILE:nuvrel-devhost>)
endif()
if(TARGET nuvrel-devhost)
  add_test(NAME api_approvals_devhost
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/api_approvals.sh $<TARGET_FILE:nuvrel-devhost>)
endif()
# The same route checks against `nuvrel serve run` (the headless host).
if(TARGET nuvrel-devhost AND TARGET nuvrel)
  add_test(NAME local_api_serve
           COMMAND ${CMAKE_COMMAND} -E env API_HOST=serve NUVREL_BIN=$<TARGET_FILE:nuvrel>
                   bash ${CMAKE_SOURCE_DIR}/tests/e2e/local_api.sh $<TARGET_FILE:nuvrel-devhost>)
  add_test(NAME api_approvals_serve
           COMMAND ${CMAKE_COMMAND} -E env API_HOST=serve NUVREL_BIN=$<TARGET_FILE:nuvrel>
                   bash ${CMAKE_SOURCE_DIR}/tests/e2e/api_approvals.sh $<TARGET_FILE:nuvrel-devhost>)
endif()
# Another local user's slow connections do not starve the owner's requests (as root: it becomes
# uid 65534 for the crowd; skipped otherwise).
if(TARGET nuvrel-devhost)
  add_test(NAME api_other_users
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/api_other_users.sh $<TARGET_FILE:nuvrel-devhost>)
  set_tests_properties(api_other_users PROPERTIES SKIP_RETURN_CODE 77)
endif()
