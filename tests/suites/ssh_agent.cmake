# The SSH agent judged by OpenSSH's clients, a loopback sshd and a python3 protocol client.
if(TARGET nuvrel-devhost)
  add_test(NAME ssh_agent_devhost
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/ssh_agent.sh $<TARGET_FILE:nuvrel-devhost> ${CMAKE_SOURCE_DIR})
endif()
