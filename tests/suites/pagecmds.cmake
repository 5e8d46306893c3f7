# Page and folder commands driven through the dev host, judged by git and the files on disk.
if(TARGET nuvrel-devhost)
  add_test(NAME pages_devhost
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/pages_devhost.sh $<TARGET_FILE:nuvrel-devhost>)
endif()
if(TARGET nuvrel-devhost)
  add_test(NAME listing_file_devhost
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/listing_file.sh $<TARGET_FILE:nuvrel-devhost>)
endif()
