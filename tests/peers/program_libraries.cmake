# The program's start-up library list, judged by readelf and ldd: the late libraries stay out of it
# and the order chosen for speed changes no symbol's binding.
if(TARGET nuvrel)
  add_test(NAME program_libraries
           COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/peers/program_libraries.py $<TARGET_FILE:nuvrel>)
endif()
