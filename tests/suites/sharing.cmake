# The sharing commands against the sharing stand-in: uploads and links, opening and previewing,
# imports, e-mail registration and the server check; packages opened by python3-argon2 and
# python3-cryptography, histories by git.
if(TARGET nuvrel-devhost)
  add_test(NAME sharing_devhost
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/sharing.sh $<TARGET_FILE:nuvrel-devhost>
                   ${CMAKE_SOURCE_DIR}/tests/standins)
endif()
