# The contract document: its checksum recomputed by an independent script, and
# the build check's refusal of a changed or re-indented copy.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME contract_checksum_independent
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/contract/contract_checksum.py
          ${CMAKE_SOURCE_DIR}/contract/desktop-contract.json)
add_test(NAME contract_check_refuses_changes
  COMMAND bash ${CMAKE_SOURCE_DIR}/tests/contract/check_contract_refuses.sh ${CMAKE_SOURCE_DIR})
set_tests_properties(contract_checksum_independent contract_check_refuses_changes PROPERTIES LABELS contract)
# The turn fixtures hold checksums computed by an independent script; the
# committed files must be what that script writes.
add_test(NAME turn_fixtures_independent
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/customer_turn/make_turn_fixtures.py
          ${CMAKE_SOURCE_DIR} --check)
set_tests_properties(turn_fixtures_independent PROPERTIES LABELS contract)
