# Outside peers (python-cryptography, argon2-cffi, openssl) open what our crypto code writes, and back.
add_executable(crypto_peer_tool ${NUVREL_PEERS_DIR}/crypto_peer_tool.cpp)
target_link_libraries(crypto_peer_tool PRIVATE nuvrel_crypto nuvrel_test_support)
add_test(NAME crypto_peer_check
         COMMAND /usr/bin/python3 ${NUVREL_PEERS_DIR}/crypto_check.py $<TARGET_FILE:crypto_peer_tool>)
