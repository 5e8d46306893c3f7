# The headless dev host, driven from outside as tests and browser checks drive it.
if(TARGET nuvrel-devhost)
  add_test(NAME devhost_call
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/devhost_call.sh $<TARGET_FILE:nuvrel-devhost>)
endif()
# Search after the dev host is killed mid-save, ends normally after a save, and after pages are
# edited by hand while it is closed: the index catches up at the next open (xapian-delve judges
# the index a normal end left on disk).
if(TARGET nuvrel-devhost)
  add_test(NAME search_catch_up_devhost
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/search_catch_up.sh $<TARGET_FILE:nuvrel-devhost>)
  set_tests_properties(search_catch_up_devhost PROPERTIES TIMEOUT 900)
endif()
