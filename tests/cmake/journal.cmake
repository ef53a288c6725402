# The committed typed-encoding vectors must be exactly what the independent
# generator writes.
find_package(Python3 COMPONENTS Interpreter REQUIRED)
add_test(NAME typed_canonical_vectors_current
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/vectors/typed_canonical_encoding.py --check
                 ${CMAKE_SOURCE_DIR}/tests/vectors/typed-canonical-encoding.json)
set_tests_properties(typed_canonical_vectors_current PROPERTIES LABELS customer_journal)
