# The project's own tools: the Node.js check of tools/deps against stand-in node programs.
add_test(NAME tools_check_node COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/check_node.sh ${CMAKE_SOURCE_DIR})
# The project's map keeps its table cells short.
add_test(NAME docs_table_cells COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/e2e/docs_table_cells.py ${CMAKE_SOURCE_DIR})
