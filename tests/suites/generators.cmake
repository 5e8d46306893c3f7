# Generators driven through the dev host, judged by python (chi-square, Debian's word list, files).
if(TARGET nuvrel-devhost)
  add_test(NAME generators_devhost
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/generators.sh $<TARGET_FILE:nuvrel-devhost> ${CMAKE_SOURCE_DIR})
endif()
