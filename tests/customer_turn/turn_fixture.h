#pragma once
// Loading the turn fixtures (written, with their checksums, by
// make_turn_fixtures.py) and applying JSON-pointer patches to them.

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json_reader.h"
#include "common/json_writer.h"

namespace velmo::test {

inline Json load_turn_fixture(const std::string& name) {
    std::ifstream in(std::string(VELMO_SOURCE_DIR) + "/tests/customer_turn/fixtures/" + name, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    auto value = read_json(buffer.str());
    if (!value) {
        ADD_FAILURE() << "fixture " << name << ": " << value.error().message;
        return Json();
    }
    return *value;
}

// One change: the value at a JSON pointer replaced by a JSON text, or the
// member removed when the text is absent.
struct Patch {
    std::string pointer;
    std::optional<std::string> value;
};

inline void apply_patch(Json& target, const Patch& patch) {
    if (patch.pointer.empty()) {
        target = *read_json(*patch.value);
        return;
    }
    Json::json_pointer at(patch.pointer);
    if (!patch.value) {
        Json& parent = target[at.parent_pointer()];
        if (parent.is_array()) {
            parent.erase(std::stoul(at.back()));
        } else {
            parent.erase(at.back());
        }
        return;
    }
    auto value = read_json(*patch.value);
    ASSERT_TRUE(value) << patch.pointer << ": " << value.error().message;
    target[at] = *value;
}

inline std::string quoted(const std::string& text) { return write_json_sorted(Json(text)); }

inline std::string repeat(const std::string& unit, std::size_t count) {
    std::string out;
    out.reserve(unit.size() * count);
    for (std::size_t i = 0; i < count; ++i) out += unit;
    return out;
}

}  // namespace velmo::test
