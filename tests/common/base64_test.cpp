#include "common/base64.h"
#include "common/sha256.h"
#include "common/error_code.h"

#include <gtest/gtest.h>

namespace velmo {
namespace {

TEST(Base64, EncodesRfc4648Vectors) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (auto [plain, encoded] : cases) {
        EXPECT_EQ(base64_encode(std::string_view(plain)), encoded);
        auto decoded = base64_decode(encoded);
        ASSERT_TRUE(decoded) << encoded;
        EXPECT_EQ(std::string(decoded->begin(), decoded->end()), plain);
    }
}

TEST(Base64, RefusesNonCanonicalText) {
    const char* cases[] = {
        "Zg",        // missing padding
        "Zg=",       // short padding
        "Zh==",      // non-zero trailing bits
        "Zm9=",      // non-zero trailing bits with one pad
        "Zm 9v",     // white space
        "Zm9v\n",    // line break
        "Zm9v====",  // padding as a whole group
        "Z===",      // three pads
        "Zg==Zg==",  // padding in the middle
        "Zm9-",      // URL alphabet
        "Zm9_",
    };
    for (const char* text : cases) EXPECT_FALSE(base64_decode(text)) << text;
}

TEST(Sha256, HexOfKnownVectors) {
    EXPECT_EQ(sha256_hex(std::string_view("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex(std::string_view("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_TRUE(is_lower_hex_sha256("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    EXPECT_FALSE(is_lower_hex_sha256("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"));
    EXPECT_FALSE(is_lower_hex_sha256("ba7816bf"));
}

TEST(ErrorCodes, ConstructorsAndComposedCode) {
    EXPECT_EQ(error_export_failed().text(), "export_failed");
    EXPECT_EQ(error_connector_provider_http(503).text(), "connector_provider_http_503");
    EXPECT_EQ(journal_publish_error(std::make_error_code(std::errc::file_exists)), "connector_journal_conflict");
    EXPECT_EQ(journal_publish_error(std::make_error_code(std::errc::no_space_on_device)), "connector_journal_io_failed");
#define VELMO_ERROR_CODE(name) EXPECT_TRUE(is_error_code_text(error_##name().text())) << #name;
#include "common/error_codes.def"
#undef VELMO_ERROR_CODE
}

}  // namespace
}  // namespace velmo
