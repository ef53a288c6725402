# velmo-codex-sidecar: its own executable beside VELMO, reusing the core
# library's common parts, with the official Codex program's Linux binary
# (from tools/codex, installed by scripts/install-deps.sh) placed beside it.
file(GLOB VELMO_SIDECAR_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/sidecar/*.cpp)
add_executable(velmo-codex-sidecar ${VELMO_SIDECAR_SOURCES})
target_link_libraries(velmo-codex-sidecar PRIVATE velmo_core)
target_compile_definitions(velmo-codex-sidecar PRIVATE VELMO_SIDECAR_VERSION="${PROJECT_VERSION}")
set_target_properties(velmo-codex-sidecar PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

set(VELMO_CODEX_BINARY
  ${CMAKE_SOURCE_DIR}/tools/codex/node_modules/@openai/codex-linux-x64/vendor/x86_64-unknown-linux-musl/bin/codex)
if(EXISTS ${VELMO_CODEX_BINARY})
  # A hard link where the build folder shares the file system (the binary is
  # large), a copy otherwise.
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/codex
    COMMAND sh -c "ln -f \"$0\" \"$1\" 2>/dev/null || cp -f \"$0\" \"$1\"" ${VELMO_CODEX_BINARY} ${CMAKE_BINARY_DIR}/codex
    DEPENDS ${VELMO_CODEX_BINARY}
    COMMENT "Placing the Codex program beside velmo-codex-sidecar" VERBATIM)
  add_custom_target(velmo_codex_program ALL DEPENDS ${CMAKE_BINARY_DIR}/codex)
  add_dependencies(velmo-codex-sidecar velmo_codex_program)
else()
  message(WARNING "tools/codex is not installed (scripts/install-deps.sh); the sidecar has no Codex program beside it")
endif()
