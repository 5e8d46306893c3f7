# Security alerts, the security scan, the health history and the rotation reminder through the
# dev host, the sealed stores opened by python-cryptography.
if(TARGET nuvrel-devhost)
  add_test(NAME security_alerts_devhost
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/security_alerts.sh $<TARGET_FILE:nuvrel-devhost>
                   ${NUVREL_PEERS_DIR}/pages_secret_peer.py)
endif()
