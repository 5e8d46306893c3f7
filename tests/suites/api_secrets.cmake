# The credential and generator routes of the local API through the dev host, judged with curl,
# jq, git, python-cryptography, Debian's EFF word list and Python's uuid module.
if(TARGET nuvrel-devhost)
  add_test(NAME api_secrets_devhost
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/api_secrets.sh $<TARGET_FILE:nuvrel-devhost>
                   ${NUVREL_PEERS_DIR}/pages_secret_peer.py)
endif()
