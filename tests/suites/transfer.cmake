# The import preview commands through the dev host, judged by keepassxc-cli's export and python's csv.
if(TARGET nuvrel-devhost)
  add_test(NAME import_preview_devhost
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/import_preview.sh $<TARGET_FILE:nuvrel-devhost> ${NUVREL_PEERS_DIR})
endif()
# Imports into the vault through the dev host, judged by git, the events file and python3.
if(TARGET nuvrel-devhost)
  add_test(NAME import_vault_devhost
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/import_vault.sh $<TARGET_FILE:nuvrel-devhost> ${NUVREL_PEERS_DIR})
endif()
# A 10,000-row import killed 20 times: whole pages on disk and in the history, judged by python3,
# git status, ls-tree, cat-file and fsck.
if(TARGET nuvrel-devhost)
  add_test(NAME import_kills_devhost
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/import_kills.sh $<TARGET_FILE:nuvrel-devhost> ${NUVREL_PEERS_DIR})
endif()
# The vault and secrets exports and the folder and zip imports through the dev host, judged by
# 7z, unzip, python's zipfile, csv and json modules and python-cryptography.
if(TARGET nuvrel-devhost)
  add_test(NAME export_import_devhost
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/export_import.sh $<TARGET_FILE:nuvrel-devhost> ${NUVREL_PEERS_DIR})
endif()
