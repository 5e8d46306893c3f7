# Vault creation and settings judged by git, python and jq through the dev host.
if(TARGET nuvrel-devhost)
  add_test(NAME vault_create_devhost
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/vault_create.sh $<TARGET_FILE:nuvrel-devhost> ${CMAKE_SOURCE_DIR})
endif()
