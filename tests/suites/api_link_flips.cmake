# Links inside the vault flipped between its folders and one outside while the local API and the
# desktop's read_page read and write through them, judged with python3.
if(TARGET nuvrel-devhost)
  add_test(NAME api_link_flips COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/api_link_flips.sh $<TARGET_FILE:nuvrel-devhost>)
endif()
