# The page: the front end is bundled by esbuild into <build>/dist, then the
# three files are Brotli-compressed into the embedded asset table together
# with the script module's policy hash. The window icon's pixels are embedded
# from icons/16x16.rgba.

find_program(VELMO_NODE node REQUIRED)
find_program(VELMO_NPM npm REQUIRED)

set(VELMO_FRONTEND_DIR ${CMAKE_SOURCE_DIR}/frontend)
set(VELMO_DIST_DIR ${CMAKE_BINARY_DIR}/dist)

# A fresh checkout has no front-end tooling yet; install it from the lock file.
if(NOT EXISTS ${VELMO_FRONTEND_DIR}/node_modules/esbuild/package.json
   OR NOT EXISTS ${VELMO_FRONTEND_DIR}/node_modules/ajv/package.json)
  message(STATUS "Installing the front-end tooling (npm ci)")
  execute_process(COMMAND ${VELMO_NPM} ci --no-audit --no-fund
                  WORKING_DIRECTORY ${VELMO_FRONTEND_DIR}
                  RESULT_VARIABLE velmo_npm_result OUTPUT_QUIET)
  if(NOT velmo_npm_result EQUAL 0)
    message(FATAL_ERROR "npm ci in frontend/ failed (${velmo_npm_result})")
  endif()
endif()

file(GLOB_RECURSE VELMO_FRONTEND_SOURCES CONFIGURE_DEPENDS
  ${VELMO_FRONTEND_DIR}/*.js ${VELMO_FRONTEND_DIR}/*.mjs ${VELMO_FRONTEND_DIR}/*.css)
list(FILTER VELMO_FRONTEND_SOURCES EXCLUDE REGEX "/node_modules/")
list(FILTER VELMO_FRONTEND_SOURCES EXCLUDE REGEX "/frontend/tests/")
# Written by the build itself from the contract document.
list(FILTER VELMO_FRONTEND_SOURCES EXCLUDE REGEX "/frontend/contract/generated/")

set(VELMO_DIST_FILES
  ${VELMO_DIST_DIR}/index.html
  ${VELMO_DIST_DIR}/assets/index-CZdrN6pb.js
  ${VELMO_DIST_DIR}/assets/index-zKgY4yxE.css)

add_custom_command(
  OUTPUT ${VELMO_DIST_FILES}
  COMMAND ${VELMO_NODE} ${VELMO_FRONTEND_DIR}/build.mjs ${VELMO_DIST_DIR}
  DEPENDS ${VELMO_FRONTEND_SOURCES} ${VELMO_FRONTEND_DIR}/index.html ${VELMO_FRONTEND_DIR}/build.mjs
          ${VELMO_FRONTEND_DIR}/package-lock.json ${CMAKE_SOURCE_DIR}/contract/desktop-contract.json
          ${CMAKE_SOURCE_DIR}/contract/check-contract.mjs
  WORKING_DIRECTORY ${VELMO_FRONTEND_DIR}
  COMMENT "Building the page into dist/"
  VERBATIM)

set(VELMO_ASSET_SOURCE ${VELMO_GENERATED_DIR}/context/embedded_assets_data.cpp)
add_custom_command(
  OUTPUT ${VELMO_ASSET_SOURCE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${VELMO_GENERATED_DIR}/context
  COMMAND ${VELMO_NODE} ${CMAKE_SOURCE_DIR}/cmake/embed_assets.mjs ${VELMO_DIST_DIR} ${VELMO_ASSET_SOURCE}
  DEPENDS ${VELMO_DIST_FILES} ${CMAKE_SOURCE_DIR}/cmake/embed_assets.mjs
  COMMENT "Embedding the page into the asset table"
  VERBATIM)

# The window icon: 1,024 bytes of RGBA.
set(VELMO_ICON_RGBA ${CMAKE_SOURCE_DIR}/icons/16x16.rgba)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VELMO_ICON_RGBA})
file(READ ${VELMO_ICON_RGBA} velmo_icon_hex HEX)
string(LENGTH "${velmo_icon_hex}" velmo_icon_hex_length)
if(NOT velmo_icon_hex_length EQUAL 2048)
  message(FATAL_ERROR "icons/16x16.rgba must hold 1024 bytes")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," velmo_icon_bytes "${velmo_icon_hex}")
set(VELMO_ICON_SOURCE ${VELMO_GENERATED_DIR}/context/window_icon_data.cpp)
file(CONFIGURE OUTPUT ${VELMO_ICON_SOURCE} CONTENT
"// Generated from icons/16x16.rgba. Do not edit.
#include \"context/application_context.h\"

namespace velmo::context {
namespace {
const std::uint8_t kWindowIconRgba[1024] = {${velmo_icon_bytes}};
}  // namespace

std::span<const std::uint8_t> window_icon_rgba() { return kWindowIconRgba; }

}  // namespace velmo::context
")

target_sources(velmo_core PRIVATE ${VELMO_ASSET_SOURCE} ${VELMO_ICON_SOURCE})
