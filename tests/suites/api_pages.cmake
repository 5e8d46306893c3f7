# The page, status and search routes of the local API through the dev host (with the command
# line's read and the MCP server's read_page of a page by id), judged with curl, jq, git and
# python-cryptography.
if(TARGET nuvrel-devhost AND TARGET nuvrel)
  add_test(NAME api_pages_devhost
           COMMAND ${CMAKE_COMMAND} -E env NUVREL_BIN=$<TARGET_FILE:nuvrel>
                   bash ${CMAKE_SOURCE_DIR}/tests/e2e/api_pages.sh $<TARGET_FILE:nuvrel-devhost>
                   ${NUVREL_PEERS_DIR}/pages_secret_peer.py)
  # The same route checks against `nuvrel serve run` (the headless host).
  add_test(NAME api_pages_serve
           COMMAND ${CMAKE_COMMAND} -E env API_HOST=serve NUVREL_BIN=$<TARGET_FILE:nuvrel>
                   bash ${CMAKE_SOURCE_DIR}/tests/e2e/api_pages.sh $<TARGET_FILE:nuvrel-devhost>
                   ${NUVREL_PEERS_DIR}/pages_secret_peer.py)
endif()
