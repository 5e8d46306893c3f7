# The program's start-up library list, judged by readelf: the late libraries stay out of it.
if(TARGET nuvrel)
  add_test(NAME program_libraries
           COMMAND /usr/bin/python3 ${NUVREL_PEERS_DIR}/program_libraries.py $<TARGET_FILE:nuvrel>)
endif()
