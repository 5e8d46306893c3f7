# Credential consolidation through the dev host, judged by git and python-cryptography.
if(TARGET nuvrel-devhost)
  add_test(NAME consolidation_devhost
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/consolidation.sh $<TARGET_FILE:nuvrel-devhost>
                   ${NUVREL_PEERS_DIR}/pages_secret_peer.py)
endif()
