#include "common/utf8_check.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace velmo {
namespace {

// nlohmann's parser as the second implementation: it reads a JSON string
// holding only letters and the bytes under test exactly when those bytes are
// well-formed UTF-8 (shortest forms, no surrogates, nothing above U+10FFFF).
bool nlohmann_reads(const std::string& text) {
    return !nlohmann::json::parse("\"" + text + "\"", nullptr, false).is_discarded();
}

// Sequences of one to four bytes, lead bytes 0x80 to 0xFF with continuation
// bytes at the edges of every range, placed where the eight-byte ASCII
// stride starts, ends and runs out.
TEST(Utf8Check, AgreesWithASecondImplementationAtEveryStridePlace) {
    const unsigned char edges[] = {0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xFF};
    std::vector<std::string> sequences;
    for (int lead = 0x80; lead <= 0xFF; ++lead) {
        const std::string one(1, static_cast<char>(lead));
        sequences.push_back(one);
        for (unsigned char b1 : edges) {
            sequences.push_back(one + static_cast<char>(b1));
            for (unsigned char b2 : edges) {
                sequences.push_back(one + static_cast<char>(b1) + static_cast<char>(b2));
                for (unsigned char b3 : edges)
                    sequences.push_back(one + static_cast<char>(b1) + static_cast<char>(b2) + static_cast<char>(b3));
            }
        }
    }
    std::size_t valid = 0;
    for (const std::string& sequence : sequences) {
        for (std::size_t before : {0u, 7u, 8u, 13u}) {
            for (std::size_t after : {0u, 3u, 9u}) {
                const std::string text = std::string(before, 'a') + sequence + std::string(after, 'b');
                const bool expected = nlohmann_reads(text);
                ASSERT_EQ(is_valid_utf8(text), expected) << before << " " << nlohmann::json(sequence).dump(
                                                               -1, ' ', false, nlohmann::json::error_handler_t::replace);
                valid += expected;
            }
        }
    }
    EXPECT_GT(valid, 0u);
}

}  // namespace
}  // namespace velmo
