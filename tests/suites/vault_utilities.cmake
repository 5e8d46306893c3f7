# The vault utilities through the dev host: the breach check against the range stand-in,
# statistics, duplicates, tag edits, the help-page reset and the usage journal, judged by python3.
if(TARGET nuvrel-devhost)
  add_test(NAME vault_utilities_devhost
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/vault_utilities.sh $<TARGET_FILE:nuvrel-devhost>
                   ${CMAKE_SOURCE_DIR}/tests/standins ${NUVREL_PEERS_DIR})
endif()
# The duplicate finder against python3 doing the same reading, decryption and grouping, on a
# small vault (the bench's default is 10,000 pages).
add_test(NAME duplicates_bench_small COMMAND bench_duplicates --pages 2000)
set_target_properties(bench_duplicates PROPERTIES EXCLUDE_FROM_ALL OFF)
