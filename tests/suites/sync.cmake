# Sync bundles and their container through the dev host, judged by git and python3-cryptography;
# the git-scheduler commands as the front end calls them.
if(TARGET nuvrel-devhost)
  add_test(NAME sync_bundle_devhost
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/sync_bundle.sh $<TARGET_FILE:nuvrel-devhost>)
endif()
# The bundle benchmark on small vaults: our snapshot and apply beside git's, the clone checked
# by git fsck; the snapshot of a vault git has packed, verified and fetched by git. Its timings
# are printed, never asserted.
add_test(NAME sync_bundle_bench_small COMMAND bench_sync_bundle --pages 400 --commits 4 --growth-pages 1000,10000)
set_target_properties(bench_sync_bundle PROPERTIES EXCLUDE_FROM_ALL OFF)
# The account link, the device list and removal against the sync stand-in, with the Secret
# Service of their own D-Bus session.
if(TARGET nuvrel-devhost)
  add_test(NAME sync_devices_devhost
           COMMAND dbus-run-session -- bash ${CMAKE_SOURCE_DIR}/tests/e2e/sync_devices.sh $<TARGET_FILE:nuvrel-devhost>
                   ${CMAKE_SOURCE_DIR}/tests/standins)
endif()
# The sync engine against the sync stand-in: setup, auto-sync, two devices merging, the forced
# snapshot, a key lock in a running process; keys and containers opened by python3, bundles by git.
if(TARGET nuvrel-devhost)
  add_test(NAME sync_engine_devhost
           COMMAND dbus-run-session -- bash ${CMAKE_SOURCE_DIR}/tests/e2e/sync_engine.sh $<TARGET_FILE:nuvrel-devhost>
                   ${CMAKE_SOURCE_DIR}/tests/standins)
endif()
# Restores onto a second linked device, the re-key after a password change, restore setup and
# account vault adoption, against the sync stand-in; keys opened by python3, histories by git.
if(TARGET nuvrel-devhost)
  add_test(NAME sync_restore_devhost
           COMMAND dbus-run-session -- bash ${CMAKE_SOURCE_DIR}/tests/e2e/sync_restore.sh $<TARGET_FILE:nuvrel-devhost>
                   ${CMAKE_SOURCE_DIR}/tests/standins)
endif()
# A sync service answering a pull with 1.5 GB: refused, the client's peak resident size
# measured by /usr/bin/time, nothing left in the runtime folder.
if(TARGET nuvrel-devhost)
  add_test(NAME sync_hostile_service_devhost
           COMMAND dbus-run-session -- bash ${CMAKE_SOURCE_DIR}/tests/e2e/sync_hostile_service.sh $<TARGET_FILE:nuvrel-devhost>
                   ${CMAKE_SOURCE_DIR}/tests/standins)
endif()
# A pull killed while it checks out 3,000 pages of another device: no page left empty or cut
# short, none committed as this device's own, and the next pull brings the other device's tree.
if(TARGET nuvrel-devhost)
  add_test(NAME sync_pull_kill_devhost
           COMMAND dbus-run-session -- bash ${CMAKE_SOURCE_DIR}/tests/e2e/sync_pull_kill.sh $<TARGET_FILE:nuvrel-devhost>
                   ${CMAKE_SOURCE_DIR}/tests/standins)
endif()
