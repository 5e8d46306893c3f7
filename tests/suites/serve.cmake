# Serve mode: key file opened by python3, policy judged with curl and jq, final commit by git.
if(TARGET nuvrel-devhost)
  add_test(NAME serve_run COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/serve.sh $<TARGET_FILE:nuvrel> $<TARGET_FILE:nuvrel-devhost>)
endif()
