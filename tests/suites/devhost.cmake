# The headless dev host, driven from outside as tests and browser checks drive it.
if(TARGET nuvrel-devhost)
  add_test(NAME devhost_call
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/devhost_call.sh $<TARGET_FILE:nuvrel-devhost>)
endif()
