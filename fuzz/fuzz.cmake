# libFuzzer targets: one program per fuzz/*_fuzz.cpp. They link a library of
# only the parts they reach (no asynchronous run time, window host or
# sidecar), built with the fuzzer's coverage and the sanitizers.
# Included from the top-level directory so that the embedded contract
# document's generated source is visible here.
set(VELMO_FUZZ_CORE_DIRS common platform credentials customer_journal customer_turn)
set(VELMO_FUZZ_CORE_SOURCES
  ${CMAKE_SOURCE_DIR}/src/turn_types/provider_reply.cpp
  ${CMAKE_SOURCE_DIR}/src/turn_types/contract_manifest.cpp
  ${CMAKE_SOURCE_DIR}/src/turn_types/desktop_contract.cpp
  ${VELMO_CONTRACT_SOURCE})
foreach(dir ${VELMO_FUZZ_CORE_DIRS})
  file(GLOB dir_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${dir}/*.cpp)
  list(APPEND VELMO_FUZZ_CORE_SOURCES ${dir_sources})
endforeach()
list(FILTER VELMO_FUZZ_CORE_SOURCES EXCLUDE REGEX "/src/common/(async_runtime|blocking_pool)\\.cpp$")
add_library(velmo_fuzz_core STATIC EXCLUDE_FROM_ALL ${VELMO_FUZZ_CORE_SOURCES})
target_include_directories(velmo_fuzz_core PUBLIC ${CMAKE_SOURCE_DIR}/src ${VELMO_GENERATED_DIR})
target_link_libraries(velmo_fuzz_core PUBLIC
  nlohmann_json::nlohmann_json OpenSSL::Crypto OpenSSL::SSL CURL::libcurl
  PkgConfig::SECRET PkgConfig::ICU_UC Threads::Threads)

file(GLOB VELMO_FUZZ_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*_fuzz.cpp)
set(VELMO_FUZZ_TARGETS "")
foreach(source ${VELMO_FUZZ_SOURCES})
  get_filename_component(name ${source} NAME_WE)
  add_executable(velmo_${name} EXCLUDE_FROM_ALL ${source})
  target_link_libraries(velmo_${name} PRIVATE velmo_fuzz_core)
  target_link_options(velmo_${name} PRIVATE -fsanitize=fuzzer)
  list(APPEND VELMO_FUZZ_TARGETS velmo_${name})
endforeach()
add_custom_target(velmo_fuzz_all DEPENDS ${VELMO_FUZZ_TARGETS})
