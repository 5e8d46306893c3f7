# The MCP server driven over stdio, judged with jq, against a recording stand-in of the local API.
if(TARGET nuvrel)
  add_test(NAME mcp_stdio COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/mcp_stdio.sh $<TARGET_FILE:nuvrel> ${CMAKE_SOURCE_DIR})
  add_test(NAME mcp_browser_login
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/mcp_stdio.sh $<TARGET_FILE:nuvrel> ${CMAKE_SOURCE_DIR} browser)
endif()
if(TARGET nuvrel-devhost)
  add_test(NAME mcp_connect_ai_tool COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/mcp_connect.sh $<TARGET_FILE:nuvrel-devhost>)
endif()
# The MCP SDK's own client as the judge, against the dev host and the recording stand-in.
if(TARGET nuvrel AND TARGET nuvrel-devhost)
  add_test(NAME mcp_sdk COMMAND node --test ${NUVREL_PEERS_DIR}/mcp_sdk.test.mjs)
  set_tests_properties(mcp_sdk PROPERTIES
    ENVIRONMENT "NUVREL_BIN=$<TARGET_FILE:nuvrel>;NUVREL_DEVHOST=$<TARGET_FILE:nuvrel-devhost>;NUVREL_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endif()
# The AI clients' config files written, scanned and checked by the real binary under a fake home.
if(TARGET nuvrel AND TARGET nuvrel-devhost)
  add_test(NAME mcp_install
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/mcp_install.sh $<TARGET_FILE:nuvrel> $<TARGET_FILE:nuvrel-devhost>
                   ${CMAKE_SOURCE_DIR}/tests/standins/routed_api.py)
endif()
