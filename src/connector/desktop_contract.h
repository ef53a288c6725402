#pragma once
// The desktop contract document compiled into the program: the UTF-8 bytes of
// contract/desktop-contract.json, unchanged (the build checks the document and
// its stored checksum before embedding it).

#include <string_view>

namespace velmo {

std::string_view desktop_contract_text() noexcept;

}  // namespace velmo
