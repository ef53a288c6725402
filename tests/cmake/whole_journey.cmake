# The whole road in the shipped program's real window under Xvfb, driven
# through the accessibility tree inside the private namespace where the
# deployment's names reach loopback peers (skipped where the namespace cannot
# be made). The screenshots of every screen stay in the artifacts folder.
add_test(NAME whole_journey_window
  COMMAND bash ${CMAKE_SOURCE_DIR}/tests/journey/run.sh ${CMAKE_SOURCE_DIR} $<TARGET_FILE:VELMO>
          ${CMAKE_BINARY_DIR}/artifacts/whole-journey)
set_tests_properties(whole_journey_window PROPERTIES LABELS journey_window TIMEOUT 900 SKIP_RETURN_CODE 77)

# Links that open in the desktop's browser, clicked with the pointer in the
# same window: the sign-in screen's terms link and an answer's source links.
add_test(NAME window_browser_links
  COMMAND bash ${CMAKE_SOURCE_DIR}/tests/journey/run.sh ${CMAKE_SOURCE_DIR} $<TARGET_FILE:VELMO>
          ${CMAKE_BINARY_DIR}/artifacts/browser-links source_links.py)
set_tests_properties(window_browser_links PROPERTIES LABELS journey_window TIMEOUT 600 SKIP_RETURN_CODE 77)

# The checks of these window tests against a stand-in accessibility tree
# whose page is redrawn between reads.
add_test(NAME window_checks
  COMMAND /usr/bin/python3 -B ${CMAKE_SOURCE_DIR}/tests/journey/window_checks_test.py)
set_tests_properties(window_checks PROPERTIES LABELS journey_window TIMEOUT 120)

# The window's web process ended from outside, as a crash ends it: the page
# comes back, and a page whose process keeps dying is not loaded without end.
add_test(NAME window_web_process_end
  COMMAND bash ${CMAKE_SOURCE_DIR}/tests/journey/run.sh ${CMAKE_SOURCE_DIR} $<TARGET_FILE:VELMO>
          ${CMAKE_BINARY_DIR}/artifacts/web-process-end web_process_end.py)
set_tests_properties(window_web_process_end PROPERTIES LABELS journey_window TIMEOUT 900 SKIP_RETURN_CODE 77)

# The window's web process ended while a research turn's provider call is
# under way: the turn is neither repeated nor given up.
add_test(NAME window_web_process_end_research
  COMMAND bash ${CMAKE_SOURCE_DIR}/tests/journey/run.sh ${CMAKE_SOURCE_DIR} $<TARGET_FILE:VELMO>
          ${CMAKE_BINARY_DIR}/artifacts/web-process-end-research research_web_process_end.py)
set_tests_properties(window_web_process_end_research PROPERTIES LABELS journey_window TIMEOUT 900 SKIP_RETURN_CODE 77)
