# A namespace-limited client against the folder and secret-store routes through the dev host,
# judged with curl, jq and the files on disk.
if(TARGET nuvrel-devhost)
  add_test(NAME api_namespace_folders_devhost
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/api_namespace_folders.sh $<TARGET_FILE:nuvrel-devhost>)
endif()
# The same checks against `nuvrel serve run` (the headless host).
if(TARGET nuvrel-devhost AND TARGET nuvrel)
  add_test(NAME api_namespace_folders_serve
           COMMAND ${CMAKE_COMMAND} -E env API_HOST=serve NUVREL_BIN=$<TARGET_FILE:nuvrel>
                   bash ${CMAKE_SOURCE_DIR}/tests/e2e/api_namespace_folders.sh $<TARGET_FILE:nuvrel-devhost>)
endif()
