#pragma once
// The desktop contract document compiled into the program: the UTF-8 bytes of
// contract/desktop-contract.json, unchanged (the build checks the document and
// its stored checksum before embedding it).

#include <string_view>

#include "common/json_value.h"

namespace velmo {

std::string_view desktop_contract_text() noexcept;

// Resolves an RFC 6901 JSON pointer ("" is the root; "~1" and "~0" stand for
// "/" and "~"; array positions are decimal without leading zeros). Returns
// nullptr when any step is missing or walks into a value of the wrong type.
const Json* resolve_json_pointer(const Json& root, std::string_view pointer);

}  // namespace velmo
