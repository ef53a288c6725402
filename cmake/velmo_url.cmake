# The URL parser's IDNA step (UTS #46 with the lenient flags of URL parsing)
# uses ICU, the library the web view itself already loads.
pkg_check_modules(ICU_UC REQUIRED IMPORTED_TARGET icu-uc)
target_link_libraries(velmo_core PUBLIC PkgConfig::ICU_UC)
