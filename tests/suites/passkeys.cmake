# The passkey routes and commands through the dev host, judged with python-fido2, cbor2,
# python-ecdsa, openssl and python-cryptography.
if(TARGET nuvrel-devhost)
  add_test(NAME api_passkeys_devhost
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/api_passkeys.sh $<TARGET_FILE:nuvrel-devhost>
                   ${NUVREL_PEERS_DIR}/pages_secret_peer.py ${NUVREL_PEERS_DIR}/passkey_peer.py)
endif()
# The same route checks against `nuvrel serve run` (the headless host).
if(TARGET nuvrel-devhost AND TARGET nuvrel)
  add_test(NAME api_passkeys_serve
           COMMAND ${CMAKE_COMMAND} -E env API_HOST=serve NUVREL_BIN=$<TARGET_FILE:nuvrel>
                   bash ${CMAKE_SOURCE_DIR}/tests/e2e/api_passkeys.sh $<TARGET_FILE:nuvrel-devhost>
                   ${NUVREL_PEERS_DIR}/pages_secret_peer.py ${NUVREL_PEERS_DIR}/passkey_peer.py)
endif()
