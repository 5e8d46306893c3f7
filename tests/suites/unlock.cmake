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
if(TARGET nuvrel-devhost)
  # The platform verifier against the polkit authority stand-in, on a bus of its own with a keyring.
  add_test(NAME biometric_polkit
           COMMAND dbus-run-session -- bash ${CMAKE_SOURCE_DIR}/tests/e2e/biometric_polkit.sh $<TARGET_FILE:nuvrel-devhost>)
endif()
# The policy file that makes the action known to polkit is valid for polkit.
add_test(NAME polkit_policy
         COMMAND xmllint --noout --dtdvalid /usr/share/polkit-1/policyconfig-1.dtd
                 ${CMAKE_SOURCE_DIR}/share/polkit/app.nuvrel.desktop.policy)
