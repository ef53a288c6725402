# The desktop contract document: checked (stored form, conventions, stored
# checksum) by a Node script, which also writes the C++ source that embeds the
# document's bytes unchanged. A document whose stored checksum differs from its
# content fails the build.
find_program(VELMO_NODE node REQUIRED)
set(VELMO_CONTRACT_DOCUMENT ${CMAKE_SOURCE_DIR}/contract/desktop-contract.json)
set(VELMO_CONTRACT_SCRIPT ${CMAKE_SOURCE_DIR}/contract/check-contract.mjs)
set(VELMO_CONTRACT_SOURCE ${VELMO_GENERATED_DIR}/contract/desktop_contract_text.cpp)
add_custom_command(
  OUTPUT ${VELMO_CONTRACT_SOURCE}
  COMMAND ${VELMO_NODE} ${VELMO_CONTRACT_SCRIPT} --emit-cpp ${VELMO_CONTRACT_SOURCE}
  DEPENDS ${VELMO_CONTRACT_DOCUMENT} ${VELMO_CONTRACT_SCRIPT}
  COMMENT "Checking the desktop contract document and embedding it"
  VERBATIM)
target_sources(velmo_core PRIVATE ${VELMO_CONTRACT_SOURCE})
