# Recorded journeys in the real window under Xvfb: the shipped program, and
# the probe build in its program start-up mode where the page must stay out
# of the way, record a receipt or show links to click.
set(VELMO_JOURNEY_E2E ${CMAKE_SOURCE_DIR}/tests/host_e2e/journey_e2e.py)
foreach(case pack-ended-by-page malformed-option closed-without-receipt no-journey receipt-then-close
    links-outside-journey links-in-journey)
  add_test(NAME journey_e2e_${case}
    COMMAND bash ${CMAKE_SOURCE_DIR}/tests/support/in_display_namespace.sh /usr/bin/python3 ${VELMO_JOURNEY_E2E} ${case}
            --velmo $<TARGET_FILE:VELMO> --probe $<TARGET_FILE:velmo_host_probe> --ipc $<TARGET_FILE:velmo-ipc>
            --artifacts ${CMAKE_BINARY_DIR}/artifacts/journey)
  set_tests_properties(journey_e2e_${case} PROPERTIES LABELS host_e2e TIMEOUT 180)
endforeach()
