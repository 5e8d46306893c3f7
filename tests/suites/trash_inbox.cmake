# The trash commands and the inbox driven through the dev host, judged by git and the files on disk.
if(TARGET nuvrel-devhost)
  add_test(NAME trash_devhost
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/trash_devhost.sh $<TARGET_FILE:nuvrel-devhost>)
  add_test(NAME inbox_devhost
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/inbox_devhost.sh $<TARGET_FILE:nuvrel-devhost>)
endif()
