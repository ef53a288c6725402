// The typed canonical encoding against the vectors written by the independent
// script in tests/vectors/ (the page's tests read the same file).

#include "common/sha256.h"
#include "customer_journal/journal_json.h"
#include "customer_journal/typed_canonical_encoding.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace velmo {
namespace {

// Checks typed_canonical_text and typed_canonical_checksum against vectors from a JSON file, plus
// edge cases the file cannot hold. load_vectors reads the file, parses it with journal_read_json
// and returns its "vectors" array. Each vector gives its input as JSON text, and either a refusal
// flag or the expected encoding and SHA-256 hex. On refusal, both functions must fail with
// connector_journal_invalid. The last test checks that the checksum of a large string equals the
// hash of its full text.
Json load_vectors() {
    std::ifstream in(std::string(VELMO_SOURCE_DIR) + "/tests/vectors/typed-canonical-encoding.json");
    std::stringstream text;
    text << in.rdbuf();
    auto document = journal_read_json(text.str());
    // An unreadable file records a failure but yields an empty array, so the size assertion in the
    // test stops there.
    if (!document) ADD_FAILURE() << "vector file unreadable";
    return document ? (*document)["vectors"] : Json::array();
}

TEST(TypedCanonicalEncoding, AgreesWithTheIndependentVectors) {
    const Json vectors = load_vectors();
    ASSERT_GE(vectors.size(), 40u);
    for (const Json& vector : vectors) {
        const std::string name = vector["name"];
        SCOPED_TRACE(name);
        // Inputs are parsed with the journal's own reader, so the number kinds the encoder sees
        // come from it.
        auto input = journal_read_json(vector["input"].get<std::string>());
        ASSERT_TRUE(input.has_value());
        auto text = typed_canonical_text(*input);
        auto checksum = typed_canonical_checksum(*input);
        if (vector["refused"].get<bool>()) {
            ASSERT_FALSE(text.has_value());
            EXPECT_EQ(text.error(), "connector_journal_invalid");
            ASSERT_FALSE(checksum.has_value());
            EXPECT_EQ(checksum.error(), "connector_journal_invalid");
        } else {
            ASSERT_TRUE(text.has_value()) << text.error().text();
            EXPECT_EQ(*text, vector["encoding"].get<std::string>());
            ASSERT_TRUE(checksum.has_value());
            EXPECT_EQ(*checksum, vector["sha256"].get<std::string>());
        }
    }
}

TEST(TypedCanonicalEncoding, IntegerKindsAtTheSafeLimit) {
    // Values the JSON reader can only give as 64-bit integers.
    struct Case { Json value; const char* expected; };
    // The limits are plus or minus 2^53 - 1. One past either end is refused, as are infinity and
    // NaN, while -0.0 encodes rather than being refused.
    const Case cases[] = {
        {Json(std::uint64_t{9007199254740991ULL}), "d433fffffffffffff"},
        {Json(std::int64_t{-9007199254740991LL}), "dc33fffffffffffff"},
        {Json(std::uint64_t{9007199254740992ULL}), nullptr},
        {Json(std::int64_t{-9007199254740992LL}), nullptr},
        {Json(std::numeric_limits<double>::infinity()), nullptr},
        {Json(std::numeric_limits<double>::quiet_NaN()), nullptr},
        {Json(-0.0), "d0000000000000000"},
    };
    for (const Case& c : cases) {
        auto text = typed_canonical_text(c.value);
        if (c.expected) {
            ASSERT_TRUE(text.has_value());
            EXPECT_EQ(*text, c.expected);
        } else {
            ASSERT_FALSE(text.has_value());
            EXPECT_EQ(text.error(), "connector_journal_invalid");
        }
    }
}

TEST(TypedCanonicalEncoding, DigestOfALargeStringEqualsTheHashOfItsWholeText) {
    // The digest is fed in pieces; the pieces must join to the exact text.
    std::string big(3 * 1024 * 1024 + 7, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    const Json value = Json{{"content", big}, {"n", 1}};
    auto text = typed_canonical_text(value);
    auto checksum = typed_canonical_checksum(value);
    ASSERT_TRUE(text && checksum);
    EXPECT_EQ(*checksum, sha256_hex(*text));
    // The 3145735 in this prefix equals big.size(), which is 3 * 1048576 + 7.
    EXPECT_EQ(text->substr(0, 30), "o2:s7:636f6e74656e74s3145735:6");
}

}  // namespace
}  // namespace velmo
