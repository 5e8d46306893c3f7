# The desktop shell: the dev host's HTTP face (curl, Playwright with Debian's chromium) and the
# real window under Xvfb.
if(TARGET nuvrel-devhost)
  add_test(NAME devhost_serve
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/devhost_serve.sh $<TARGET_FILE:nuvrel-devhost>)
  add_test(NAME browser_devhost
           COMMAND node --test ${CMAKE_SOURCE_DIR}/tests/browser/devhost.test.mjs)
  set_tests_properties(browser_devhost PROPERTIES LABELS frontend
    ENVIRONMENT "NUVREL_DEVHOST=$<TARGET_FILE:nuvrel-devhost>;NUVREL_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  add_test(NAME browser_workspace
           COMMAND node --test ${CMAKE_SOURCE_DIR}/tests/browser/workspace.test.mjs)
  set_tests_properties(browser_workspace PROPERTIES LABELS frontend
    ENVIRONMENT "NUVREL_DEVHOST=$<TARGET_FILE:nuvrel-devhost>;NUVREL_SOURCE_DIR=${CMAKE_SOURCE_DIR};NUVREL_SHOTS_DIR=${CMAKE_BINARY_DIR}/desktop-window")
  add_test(NAME browser_extensions
           COMMAND node --test ${CMAKE_SOURCE_DIR}/tests/browser/extensions.test.mjs)
  set_tests_properties(browser_extensions PROPERTIES LABELS frontend
    ENVIRONMENT "NUVREL_DEVHOST=$<TARGET_FILE:nuvrel-devhost>;NUVREL_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  # No system bus for these: the machine's own polkit, knowing the program's action, would make
  # biometric unlock available where they show it is not.
  foreach(suite pages settings media screens import importexport sharing pagetools records locking pagelist)
    add_test(NAME browser_${suite} COMMAND node --test ${CMAKE_SOURCE_DIR}/tests/browser/${suite}.test.mjs)
    set_tests_properties(browser_${suite} PROPERTIES LABELS frontend
      ENVIRONMENT "NUVREL_DEVHOST=$<TARGET_FILE:nuvrel-devhost>;NUVREL_SOURCE_DIR=${CMAKE_SOURCE_DIR};NUVREL_SHOTS_DIR=${CMAKE_BINARY_DIR}/desktop-window;DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/system_bus_socket")
  endforeach()
  # Two devices, the sync stand-in and a Secret Service of its own for the device keys.
  add_test(NAME browser_sync COMMAND dbus-run-session -- node --test ${CMAKE_SOURCE_DIR}/tests/browser/sync.test.mjs)
  set_tests_properties(browser_sync PROPERTIES LABELS frontend
    ENVIRONMENT "NUVREL_DEVHOST=$<TARGET_FILE:nuvrel-devhost>;NUVREL_SOURCE_DIR=${CMAKE_SOURCE_DIR};NUVREL_SHOTS_DIR=${CMAKE_BINARY_DIR}/desktop-window")
  add_test(NAME browser_sync_lock COMMAND dbus-run-session -- node --test ${CMAKE_SOURCE_DIR}/tests/browser/sync_lock.test.mjs)
  set_tests_properties(browser_sync_lock PROPERTIES LABELS frontend
    ENVIRONMENT "NUVREL_DEVHOST=$<TARGET_FILE:nuvrel-devhost>;NUVREL_SOURCE_DIR=${CMAKE_SOURCE_DIR};NUVREL_SHOTS_DIR=${CMAKE_BINARY_DIR}/desktop-window")
  # Each runs a browser with its renderers: counted as two slots, so a full run does not starve them.
  set_tests_properties(browser_devhost browser_workspace browser_extensions browser_pages browser_settings
                       browser_media browser_screens browser_import browser_importexport browser_sync
                       browser_sharing browser_pagetools browser_records browser_locking browser_sync_lock
                       browser_pagelist PROPERTIES PROCESSORS 2)
endif()
add_test(NAME frontend_unit
         COMMAND ${CMAKE_SOURCE_DIR}/frontend/node_modules/.bin/vitest run --root ${CMAKE_SOURCE_DIR}/frontend)
set_tests_properties(frontend_unit PROPERTIES LABELS frontend)
if(TARGET nuvrel-devhost)
  # The template texts are read back by the pages module through the dev host.
  set_tests_properties(frontend_unit PROPERTIES ENVIRONMENT "NUVREL_DEVHOST=$<TARGET_FILE:nuvrel-devhost>")
endif()
add_test(NAME desktop_window
         COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/desktop_window.sh $<TARGET_FILE:nuvrel> ${CMAKE_BINARY_DIR}/desktop-window)
add_test(NAME desktop_install
         COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/desktop_install.sh $<TARGET_FILE:nuvrel> ${CMAKE_SOURCE_DIR})
add_test(NAME desktop_no_display
         COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/desktop_no_display.sh $<TARGET_FILE:nuvrel>)
if(TARGET nuvrel-devhost)
  add_test(NAME updater_standin
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/updater.sh $<TARGET_FILE:nuvrel-devhost> ${CMAKE_SOURCE_DIR}/tests/standins)
endif()
add_test(NAME desktop_single_instance
         COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/desktop_single_instance.sh $<TARGET_FILE:nuvrel>)
add_test(NAME desktop_tray
         COMMAND dbus-run-session -- bash ${CMAKE_SOURCE_DIR}/tests/e2e/desktop_tray.sh $<TARGET_FILE:nuvrel> ${CMAKE_SOURCE_DIR}/tests/standins)
if(TARGET nuvrel-devhost)
  add_test(NAME desktop_window_place
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/desktop_window_place.sh $<TARGET_FILE:nuvrel>
                        $<TARGET_FILE:nuvrel-devhost> ${CMAKE_BINARY_DIR}/desktop-window)
endif()
add_test(NAME desktop_fault_log
         COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/desktop_fault_log.sh $<TARGET_FILE:nuvrel>)
if(TARGET nuvrel-devhost)
  add_test(NAME desktop_dialogs_lock
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/desktop_dialogs_lock.sh $<TARGET_FILE:nuvrel>
                        $<TARGET_FILE:nuvrel-devhost> ${CMAKE_BINARY_DIR}/desktop-window)
  # Thirty rounds of five dialogs: on a loaded two-core machine that is longer than the default.
  set_tests_properties(desktop_dialogs_lock PROPERTIES TIMEOUT 1800)
endif()
if(TARGET nuvrel-devhost)
  add_test(NAME desktop_import
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/desktop_import.sh $<TARGET_FILE:nuvrel>
                        $<TARGET_FILE:nuvrel-devhost> ${CMAKE_BINARY_DIR}/desktop-window)
endif()
if(TARGET nuvrel-devhost)
  add_test(NAME desktop_sync
           COMMAND dbus-run-session -- bash ${CMAKE_SOURCE_DIR}/tests/e2e/desktop_sync.sh $<TARGET_FILE:nuvrel>
                        $<TARGET_FILE:nuvrel-devhost> ${CMAKE_SOURCE_DIR}/tests/standins ${CMAKE_BINARY_DIR}/desktop-window)
endif()
if(TARGET nuvrel-devhost)
  add_test(NAME desktop_sharing
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/desktop_sharing.sh $<TARGET_FILE:nuvrel>
                        $<TARGET_FILE:nuvrel-devhost> ${CMAKE_BINARY_DIR}/desktop-window)
endif()
if(TARGET nuvrel-devhost)
  add_test(NAME desktop_pagetools
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/desktop_pagetools.sh $<TARGET_FILE:nuvrel>
                        $<TARGET_FILE:nuvrel-devhost> ${CMAKE_BINARY_DIR}/desktop-window)
endif()
if(TARGET nuvrel-devhost)
  add_test(NAME desktop_long_reply
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/desktop_long_reply.sh $<TARGET_FILE:nuvrel>
                        $<TARGET_FILE:nuvrel-devhost> ${CMAKE_BINARY_DIR}/desktop-window)
endif()
if(TARGET nuvrel-devhost)
  add_test(NAME desktop_records
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/desktop_records.sh $<TARGET_FILE:nuvrel>
                        $<TARGET_FILE:nuvrel-devhost> ${CMAKE_BINARY_DIR}/desktop-window)
endif()
if(TARGET nuvrel-devhost)
  # Minutes of real idle time on the watchers' own checks: longer than the default.
  add_test(NAME desktop_locking
           COMMAND dbus-run-session -- bash ${CMAKE_SOURCE_DIR}/tests/e2e/desktop_locking.sh $<TARGET_FILE:nuvrel>
                        $<TARGET_FILE:nuvrel-devhost> ${CMAKE_SOURCE_DIR}/tests/standins ${CMAKE_BINARY_DIR}/desktop-window)
  set_tests_properties(desktop_locking PROPERTIES TIMEOUT 1200)
endif()
if(TARGET nuvrel-devhost)
  add_test(NAME desktop_diagrams
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/desktop_diagrams.sh $<TARGET_FILE:nuvrel>
                        $<TARGET_FILE:nuvrel-devhost> ${CMAKE_BINARY_DIR}/desktop-window)
endif()
if(TARGET nuvrel-devhost)
  # Its own bus, for the keyring; the polkit stand-in brings a system bus of its own.
  add_test(NAME desktop_biometric
           COMMAND dbus-run-session -- bash ${CMAKE_SOURCE_DIR}/tests/e2e/desktop_biometric.sh $<TARGET_FILE:nuvrel>
                        $<TARGET_FILE:nuvrel-devhost> ${CMAKE_BINARY_DIR}/desktop-window)
endif()
if(TARGET nuvrel-devhost)
  # Its own bus, for the keyring and the tray's watcher stand-in.
  add_test(NAME desktop_close
           COMMAND dbus-run-session -- bash ${CMAKE_SOURCE_DIR}/tests/e2e/desktop_close.sh $<TARGET_FILE:nuvrel>
                        $<TARGET_FILE:nuvrel-devhost> ${CMAKE_SOURCE_DIR}/tests/standins ${CMAKE_BINARY_DIR}/desktop-window)
  set_tests_properties(desktop_close PROPERTIES TIMEOUT 900)
endif()
