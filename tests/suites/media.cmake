# The media commands driven through the dev host, judged by Pillow, python-cryptography and git.
if(TARGET nuvrel-devhost)
  add_test(NAME media_devhost
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/media_devhost.sh $<TARGET_FILE:nuvrel-devhost>)
endif()
