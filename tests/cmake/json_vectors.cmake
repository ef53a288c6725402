# The JSON vector files are committed output of independent generators
# (Node for the number forms, Python's json module for sorted texts and
# hashes). These tests run the generators again and compare, so a vector file
# can never drift from the implementation it stands for.
find_program(VELMO_NODE node REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(json_data ${CMAKE_SOURCE_DIR}/tests/common/data)
add_test(NAME json_number_forms_vectors_match_node
  COMMAND sh -c "\"$1\" \"$2/json_number_forms.mjs\" | cmp - \"$2/json_number_forms.txt\"" sh ${VELMO_NODE} ${json_data})
add_test(NAME json_canonical_texts_vectors_match_python
  COMMAND sh -c "\"$1\" \"$2/json_canonical_texts.py\" | cmp - \"$2/json_canonical_texts.txt\"" sh ${Python3_EXECUTABLE} ${json_data})
set_tests_properties(json_number_forms_vectors_match_node json_canonical_texts_vectors_match_python
  PROPERTIES LABELS common)

# The Models URL's segment encoding, against Node's WHATWG URL.
add_test(NAME model_url_segments_vectors_match_node
  COMMAND sh -c "\"$1\" \"$2/model_url_segments.mjs\" | cmp - \"$2/model_url_segments.json\""
          sh ${VELMO_NODE} ${CMAKE_SOURCE_DIR}/tests/connector/data)
set_tests_properties(model_url_segments_vectors_match_node PROPERTIES LABELS connector)
