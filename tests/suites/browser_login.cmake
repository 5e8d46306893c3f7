# The browser login routes through the dev host (with one run of the MCP server's tool), judged
# with curl and jq.
if(TARGET nuvrel-devhost AND TARGET nuvrel)
  add_test(NAME api_browser_login_devhost
           COMMAND ${CMAKE_COMMAND} -E env NUVREL_BIN=$<TARGET_FILE:nuvrel>
                   bash ${CMAKE_SOURCE_DIR}/tests/e2e/api_browser_login.sh $<TARGET_FILE:nuvrel-devhost>)
  # The same route checks against `nuvrel serve run` (the headless host).
  add_test(NAME api_browser_login_serve
           COMMAND ${CMAKE_COMMAND} -E env API_HOST=serve NUVREL_BIN=$<TARGET_FILE:nuvrel>
                   bash ${CMAKE_SOURCE_DIR}/tests/e2e/api_browser_login.sh $<TARGET_FILE:nuvrel-devhost>)
endif()
