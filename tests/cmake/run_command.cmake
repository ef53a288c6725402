# The README's run command after its build (scripts/run_in_namespace.sh)
# on a private display: the printed user signs in through the window, the
# provider's name answers, the road reaches the memorandum, the close
# button ends the run with 0.
add_test(NAME run_command_window
  COMMAND bash ${CMAKE_SOURCE_DIR}/tests/peers/in_provider_namespace.sh
          /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/run_command/run_command_test.py
          --source ${CMAKE_SOURCE_DIR} --velmo $<TARGET_FILE:VELMO> --artifacts ${CMAKE_BINARY_DIR}/artifacts/run-command)
set_tests_properties(run_command_window PROPERTIES LABELS journey_window TIMEOUT 720 SKIP_RETURN_CODE 77)
