# Agent memory from outside: the memory routes through the dev host with curl, jq and python3, and
# the namespace command.
if(TARGET nuvrel-devhost)
  add_test(NAME memory_routes_devhost
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/memory_routes.sh $<TARGET_FILE:nuvrel-devhost> ${CMAKE_SOURCE_DIR})
  add_test(NAME memory_search_devhost
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/memory_search.sh $<TARGET_FILE:nuvrel-devhost> ${CMAKE_SOURCE_DIR})
endif()
# The same route checks against `nuvrel serve run` (the headless host).
if(TARGET nuvrel-devhost AND TARGET nuvrel)
  add_test(NAME memory_routes_serve
           COMMAND ${CMAKE_COMMAND} -E env API_HOST=serve NUVREL_BIN=$<TARGET_FILE:nuvrel>
                   bash ${CMAKE_SOURCE_DIR}/tests/e2e/memory_routes.sh $<TARGET_FILE:nuvrel-devhost> ${CMAKE_SOURCE_DIR})
endif()
if(TARGET nuvrel)
  add_test(NAME namespace_cli COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/namespace_cli.sh $<TARGET_FILE:nuvrel>)
endif()
