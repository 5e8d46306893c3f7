# Agent memory from outside: the namespace command.
if(TARGET nuvrel)
  add_test(NAME namespace_cli COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/namespace_cli.sh $<TARGET_FILE:nuvrel>)
endif()
