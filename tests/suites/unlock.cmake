# The keychain layer against a real Secret Service in a private D-Bus session, and the unlock,
# lock and key-lock commands driven through the dev host.
if(TARGET nuvrel_platform_tests)
  add_test(NAME keychain_secret_service
           COMMAND dbus-run-session -- $<TARGET_FILE:nuvrel_platform_tests> --gtest_filter=SecretService*)
  set_tests_properties(keychain_secret_service PROPERTIES LABELS unit)
endif()
if(TARGET nuvrel-devhost)
  add_test(NAME unlock_devhost
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/unlock.sh $<TARGET_FILE:nuvrel-devhost>)
endif()
if(TARGET nuvrel-devhost)
  # Its own bus, so its keyring daemon serves this check alone.
  add_test(NAME keys_devhost
           COMMAND dbus-run-session -- bash ${CMAKE_SOURCE_DIR}/tests/e2e/keys.sh $<TARGET_FILE:nuvrel-devhost>
                   ${NUVREL_PEERS_DIR})
endif()
