# The command tool (velmo-ipc) and the entry double, with the script tests
# that drive them as separate processes. Built with the tests, never installed.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

add_library(velmo_ipc_lines STATIC ${CMAKE_SOURCE_DIR}/tests/tools/ipc/ipc_line_server.cpp)
target_link_libraries(velmo_ipc_lines PUBLIC velmo_core)

add_executable(velmo-ipc ${CMAKE_SOURCE_DIR}/tests/tools/ipc/velmo_ipc.cpp)
target_link_libraries(velmo-ipc PRIVATE velmo_ipc_lines)

add_executable(velmo-entry-double ${CMAKE_SOURCE_DIR}/tests/tools/ipc/entry_double.cpp)
target_link_libraries(velmo-entry-double PRIVATE velmo_ipc_lines)

add_test(NAME ipc_tool
  COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tests/tools/ipc_tool_test.py $<TARGET_FILE:velmo-ipc>)
set_tests_properties(ipc_tool PROPERTIES LABELS tools TIMEOUT 120)

add_test(NAME desktop_entry_process
  COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tests/tools/entry_process_test.py $<TARGET_FILE:velmo-entry-double>)
set_tests_properties(desktop_entry_process PROPERTIES LABELS tools TIMEOUT 180)

add_test(NAME program_single_instance
  COMMAND bash ${CMAKE_SOURCE_DIR}/tests/support/in_display_namespace.sh
          $<TARGET_FILE:Python3::Interpreter> ${CMAKE_SOURCE_DIR}/tests/tools/program_instance_test.py $<TARGET_FILE:VELMO>)
set_tests_properties(program_single_instance PROPERTIES LABELS tools TIMEOUT 180)

add_test(NAME journey_process
  COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tests/tools/journey_process_test.py $<TARGET_FILE:velmo-entry-double>)
set_tests_properties(journey_process PROPERTIES LABELS tools TIMEOUT 120)
