# The page in a real browser: Debian's Chromium driven by playwright-core,
# the page's native side answered by the host's own bridge (velmo-page-relay),
# inside the private namespace where the deployment's names reach loopback
# peers (skipped where the namespace or the browser is missing).
add_executable(velmo-page-relay ${CMAKE_SOURCE_DIR}/tests/browser/relay/page_relay.cpp)
target_link_libraries(velmo-page-relay PRIVATE velmo_core)

# One entry per test file, so that ctest runs the files side by side; each
# file runs in a namespace, a browser and a service of its own.
file(GLOB VELMO_BROWSER_TEST_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/browser/*.test.mjs)
foreach(test_file ${VELMO_BROWSER_TEST_FILES})
  get_filename_component(test_name ${test_file} NAME_WE)
  add_test(NAME browser_${test_name}
    COMMAND bash ${CMAKE_SOURCE_DIR}/tests/browser/run.sh ${CMAKE_SOURCE_DIR} $<TARGET_FILE:velmo-page-relay>
            $<TARGET_FILE:velmo-ipc> ${CMAKE_BINARY_DIR}/dist ${test_file})
  set_tests_properties(browser_${test_name} PROPERTIES LABELS browser TIMEOUT 900 SKIP_RETURN_CODE 77)
endforeach()

# Delivery records at the contract's largest sizes: large turns, so a run of
# their own with its own time limit.
add_test(NAME browser_large_records
  COMMAND bash ${CMAKE_SOURCE_DIR}/tests/browser/run.sh ${CMAKE_SOURCE_DIR} $<TARGET_FILE:velmo-page-relay>
          $<TARGET_FILE:velmo-ipc> ${CMAKE_BINARY_DIR}/dist ${CMAKE_SOURCE_DIR}/tests/browser/large_records/delivery_records.test.mjs)
set_tests_properties(browser_large_records PROPERTIES LABELS browser TIMEOUT 1200 SKIP_RETURN_CODE 77)
