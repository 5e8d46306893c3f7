# The project's own tools: the Node.js check of tools/deps against stand-in node programs.
add_test(NAME tools_check_node COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/check_node.sh ${CMAKE_SOURCE_DIR})
