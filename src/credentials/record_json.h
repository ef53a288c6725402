#pragma once
// Reads the small flat records this subsystem stores (the chunk manifest, the
// device bundle): one JSON object whose members are strings or unsigned
// integers, each name once, nothing but JSON white space around it. Any
// other JSON (a nested value, a boolean, a fraction, a negative number) makes
// these records invalid, so it is refused here like a syntax error.
// The reader is this narrow on purpose: the bundle holds private keys, and
// every byte of them (escapes decoded) lands only in wiping buffers.

#include "common/secret_bytes.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::credentials {

struct RecordMember {
    std::string name;
    bool is_string = false;
    SecretBytes text;           // when is_string
    std::uint64_t number = 0;   // otherwise
};

std::optional<std::vector<RecordMember>> read_flat_record(std::string_view text);

// The member of that name, when present.
const RecordMember* find_member(const std::vector<RecordMember>& members, std::string_view name);

}  // namespace velmo::credentials
