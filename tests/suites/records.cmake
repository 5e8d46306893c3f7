# The record stores, the post-unlock follow-up and the per-unlock trash purge through the dev host.
if(TARGET nuvrel-devhost)
  add_test(NAME records_devhost
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/records_devhost.sh $<TARGET_FILE:nuvrel-devhost>)
endif()
# Automation rules, secret templates and extension preferences through the dev host.
if(TARGET nuvrel-devhost)
  add_test(NAME record_prefs_devhost
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/record_prefs_devhost.sh $<TARGET_FILE:nuvrel-devhost>)
endif()
