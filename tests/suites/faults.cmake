# Faults reached through links, names, interruptions, a second process and large queries,
# driven through the dev host and judged by git and the files on disk.
if(TARGET nuvrel-devhost)
  add_test(NAME vault_faults_devhost
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/vault_faults.sh $<TARGET_FILE:nuvrel-devhost>)
endif()
