#pragma once
// One table of expectations that every credential backend meets (the
// in-memory store of the unit tests and the real keyring alike).

#include "platform/credential_backend.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmo::testing_support {

inline void expect_backend_conformance(platform::CredentialBackend& backend) {
    using platform::DeleteOutcome;
    auto bytes = [](std::size_t n, std::uint8_t seed) {
        std::vector<std::uint8_t> v(n);
        for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 31);
        return v;
    };
    auto read_back = [&](const std::string& name) -> std::string {
        auto r = backend.read(name);
        if (!r) return "<failure>";
        if (!*r) return "<absent>";
        return std::string((*r)->begin(), (*r)->end());
    };
    auto as_text = [](const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); };

    const std::string name = "conformance:slot-a:00";
    EXPECT_EQ(read_back(name), "<absent>");
    auto removed = backend.remove(name);
    ASSERT_TRUE(removed);
    EXPECT_EQ(*removed, DeleteOutcome::absent);

    // Raw bytes, zero bytes and every byte value included, round-trip unchanged.
    const std::vector<std::uint8_t> values[] = {bytes(1, 0), bytes(32, 0), bytes(256, 1), bytes(2560, 7)};
    for (const auto& v : values) {
        ASSERT_TRUE(backend.write(name, v)) << v.size();
        EXPECT_EQ(read_back(name), as_text(v)) << v.size();
    }
    // One byte over the limit is refused and the stored value stays.
    EXPECT_FALSE(backend.write(name, bytes(2561, 9)));
    EXPECT_EQ(read_back(name), as_text(values[3]));

    // Names are exact: a different case is another entry.
    ASSERT_TRUE(backend.write("Conformance:slot-a:00", bytes(3, 3)));
    EXPECT_EQ(read_back(name), as_text(values[3]));

    const std::string longest(513, 'n');
    ASSERT_TRUE(backend.write(longest, bytes(4, 4)));
    EXPECT_EQ(read_back(longest), as_text(bytes(4, 4)));
    EXPECT_FALSE(backend.write(longest + "n", bytes(4, 4)));
    EXPECT_FALSE(backend.read(longest + "n"));

    for (const std::string& n : {name, std::string("Conformance:slot-a:00"), longest}) {
        auto r = backend.remove(n);
        ASSERT_TRUE(r) << n;
        EXPECT_EQ(*r, DeleteOutcome::deleted) << n;
        EXPECT_EQ(read_back(n), "<absent>") << n;
    }
}

}  // namespace velmo::testing_support
