# The memory routes driven through the dev host with curl, jq and python3.
if(TARGET nuvrel-devhost)
  add_test(NAME memory_routes_devhost
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/memory_routes.sh $<TARGET_FILE:nuvrel-devhost> ${CMAKE_SOURCE_DIR})
endif()
