# The credential store against a real keyring: each ctest entry runs in a
# private D-Bus session with its own unlocked gnome-keyring. A helper client
# that kills itself mid-operation checks crash safety. The sanitized run
# (scripts/test-sanitized.sh) runs these entries too, as the leak check of
# the keyring path: GLib then hands out its small blocks from plain malloc
# (G_SLICE=always-malloc), so that a block left behind is seen, not hidden
# in a slab GLib still holds.
set(VELMO_KEYRING_TEST_DIR ${CMAKE_SOURCE_DIR}/tests/credentials/keyring)

add_executable(velmo_credentials_crash_helper ${VELMO_KEYRING_TEST_DIR}/crash_helper.cpp)
target_link_libraries(velmo_credentials_crash_helper PRIVATE velmo_core)

add_executable(velmo_test_credentials_keyring ${VELMO_KEYRING_TEST_DIR}/keyring_test.cpp)
target_link_libraries(velmo_test_credentials_keyring PRIVATE velmo_core GTest::gtest GTest::gtest_main)
target_compile_definitions(velmo_test_credentials_keyring PRIVATE
  VELMO_SOURCE_DIR="${CMAKE_SOURCE_DIR}" VELMO_BINARY_DIR="${CMAKE_BINARY_DIR}"
  VELMO_CRASH_HELPER="$<TARGET_FILE:velmo_credentials_crash_helper>")
add_dependencies(velmo_test_credentials_keyring velmo_credentials_crash_helper)

add_test(NAME credentials_keyring
  COMMAND ${VELMO_KEYRING_TEST_DIR}/run-with-keyring.sh $<TARGET_FILE:velmo_test_credentials_keyring>
          --gtest_filter=-*Locked*:*AnotherDefaultCollection*)
add_test(NAME credentials_keyring_locked
  COMMAND ${VELMO_KEYRING_TEST_DIR}/run-with-keyring.sh $<TARGET_FILE:velmo_test_credentials_keyring>
          --gtest_filter=*Locked*)
add_test(NAME credentials_keyring_other_default
  COMMAND ${VELMO_KEYRING_TEST_DIR}/run-with-keyring.sh $<TARGET_FILE:velmo_test_credentials_keyring>
          --gtest_filter=*AnotherDefaultCollection*)
set_tests_properties(credentials_keyring credentials_keyring_locked credentials_keyring_other_default PROPERTIES
  LABELS credentials TIMEOUT 450 ENVIRONMENT G_SLICE=always-malloc)

# Thousands of credential reads through the command tool: its memory stays
# flat.
add_test(NAME credentials_read_memory
  COMMAND ${VELMO_KEYRING_TEST_DIR}/run-with-keyring.sh $<TARGET_FILE:Python3::Interpreter>
          ${VELMO_KEYRING_TEST_DIR}/keyring_memory_test.py $<TARGET_FILE:velmo-ipc>)
set_tests_properties(credentials_read_memory PROPERTIES LABELS credentials TIMEOUT 900)

# A found item whose secret cannot be read, against a stand-in Secret Service
# on a private D-Bus session (Debian's python3-gi serves it).
add_test(NAME credentials_unreadable_secret
  COMMAND dbus-run-session -- /usr/bin/python3 ${VELMO_KEYRING_TEST_DIR}/unreadable_secret_test.py
          $<TARGET_FILE:velmo-ipc>)
set_tests_properties(credentials_unreadable_secret PROPERTIES LABELS credentials TIMEOUT 120)
