/*
 * Tests the base64 codec against the RFC 4648 vectors, a list of non-canonical texts and OpenSSL
 * as a second implementation, then checks SHA-256 hex output and the error code texts.
 * openssl_encode and openssl_canonical_decode turn OpenSSL's encoder and lenient decoder into a
 * strict reference, and ours runs both of our decode entry points and requires them to agree. The
 * reference tests compare them on random bytes of many lengths and on texts with one byte changed.
 * Piecewise decoding into spans cut at whole groups is checked separately.
 */
#include "common/base64.h"
#include "common/sha256.h"
#include "common/error_code.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>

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

// OpenSSL's encoder and (lenient) decoder as the second implementation: a
// text is canonical exactly when OpenSSL decodes it and encodes the bytes
// back to the same text.
std::string openssl_encode(std::string_view bytes) {
    // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
    // writes: 4 bytes give 4*2+1 = 9. n excludes that NUL, so the resize drops it.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::optional<std::string> openssl_canonical_decode(std::string_view text) {
    // An empty text is empty bytes; returning here also keeps text.back() below from reading an
    // empty view.
    if (text.empty()) return std::string();
    // Three bytes per whole group of four characters, with room for one more group.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(n));
    // EVP_DecodeBlock keeps the bytes the padding stands for as zeros.
    std::size_t padding = 0;
    // The padding count is read from the text: "Zm8=" decodes to three bytes with a trailing zero,
    // so one byte is cut; "Zg==" has two cut.
    if (text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    // Guards the subtraction below from wrapping when OpenSSL returned fewer bytes than the
    // padding claims.
    if (out.size() < padding) return std::nullopt;
    out.resize(out.size() - padding);
    // Re-encoding rejects what the lenient decoder let through, such as white space or non-zero
    // trailing bits: "Zh==" decodes to the same byte as "Zg==", which encodes back to "Zg==", so
    // it is refused.
    if (openssl_encode(out) != text) return std::nullopt;
    return out;
}

// Returns the string form, so it compares directly with openssl_canonical_decode; a mismatch
// between the two entry points fails the test but still yields nullopt.
std::optional<std::string> ours(std::string_view text) {
    auto bytes = base64_decode(text);
    auto as_text = base64_decode_to_string(text);
    EXPECT_EQ(bytes.has_value(), as_text.has_value()) << text;
    if (!bytes || !as_text) return std::nullopt;
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), *as_text) << text;
    return as_text;
}

TEST(Base64, RoundTripsEveryLengthAgainstOpenSsl) {
    // A fixed seed keeps the random bytes, and so any failure, the same on each run.
    std::mt19937 random(7);
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 70; ++n) lengths.push_back(n);
    // Lengths on both sides of 1024, and large inputs of 64 KiB and 2 MiB.
    for (std::size_t n : {1023u, 1024u, 1025u, 65536u, 2097152u}) lengths.push_back(n);
    for (std::size_t n : lengths) {
        std::string bytes(n, '\0');
        for (auto& b : bytes) b = static_cast<char>(random());
        const std::string text = openssl_encode(bytes);
        EXPECT_EQ(base64_encode(bytes), text) << n;
        // The decoded size is derived from the text alone, before any decoding.
        EXPECT_EQ(base64_decoded_size(text), std::optional<std::size_t>(n));
        EXPECT_EQ(ours(text), std::optional<std::string>(bytes)) << n;
    }
}

// Every byte value at every position of short texts with no, one and two
// "=" (and at the first, a middle and the last groups of a long one): our
// decoder accepts exactly what OpenSSL's canonical reading accepts, with the
// same bytes.
TEST(Base64, AcceptsExactlyTheCanonicalTextsOpenSslReads) {
    std::mt19937 random(11);
    std::vector<std::pair<std::string, std::vector<std::size_t>>> texts;
    for (std::size_t n : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u}) {
        std::string bytes(n, '\0');
        for (auto& b : bytes) b = static_cast<char>(random());
        const std::string text = openssl_encode(bytes);
        std::vector<std::size_t> positions(text.size());
        for (std::size_t i = 0; i < text.size(); ++i) positions[i] = i;
        texts.emplace_back(text, positions);
    }
    std::string long_bytes(3000, '\0');
    for (auto& b : long_bytes) b = static_cast<char>(random());
    // 3000 bytes make 4000 characters with no padding: positions 0 and 3 lie in the first group,
    // 1999 and 2000 straddle two middle groups, and 3995 and 3999 lie in the last.
    texts.emplace_back(openssl_encode(long_bytes), std::vector<std::size_t>{0, 3, 1999, 2000, 3995, 3999});
    for (const auto& [text, positions] : texts) {
        for (std::size_t position : positions) {
            for (int value = 0; value < 256; ++value) {
                std::string altered = text;
                // All 256 values are tried, the original one included, so the unaltered text is
                // checked as well.
                altered[position] = static_cast<char>(value);
                ASSERT_EQ(ours(altered), openssl_canonical_decode(altered)) << text << " at " << position << " = " << value;
            }
        }
    }
}

TEST(Base64, DecodesInPiecesCutAtWholeGroups) {
    // 29 bytes make ten groups, 40 characters; 29 % 3 = 2 leaves one "=". A cut at 8 characters
    // sends 6 bytes to the first span and 23 to the second.
    const std::string bytes = "any carnal pleasure, and more";  // 29 bytes, one "="
    const std::string text = base64_encode(bytes);
    for (std::size_t cut = 0; cut < text.size(); cut += 4) {
        std::vector<std::uint8_t> out(bytes.size());
        ASSERT_TRUE(base64_decode_into(std::string_view(text).substr(0, cut), std::span(out).first(cut / 4 * 3)));
        ASSERT_TRUE(base64_decode_into(std::string_view(text).substr(cut), std::span(out).subspan(cut / 4 * 3)));
        EXPECT_EQ(std::string(out.begin(), out.end()), bytes) << cut;
    }
    // A buffer of the wrong size, and a first piece that ends in padding.
    std::vector<std::uint8_t> out(bytes.size() + 1);
    EXPECT_FALSE(base64_decode_into(text, out));
    // Two encoded texts that each end in one "=": the first group alone fills only part of a
    // three-byte span, and the joined text has padding in its middle.
    const std::string padded = base64_encode(std::string("ab")) + base64_encode(std::string("cd"));
    std::vector<std::uint8_t> three(3);
    EXPECT_FALSE(base64_decode_into(std::string_view(padded).substr(0, 4), three));
    EXPECT_FALSE(base64_decode(padded));
}

TEST(Sha256, HexOfKnownVectors) {
    EXPECT_EQ(sha256_hex(std::string_view("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex(std::string_view("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Only 64 lower-case hex characters pass; upper case and short texts are refused.
    EXPECT_TRUE(is_lower_hex_sha256("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    EXPECT_FALSE(is_lower_hex_sha256("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"));
    EXPECT_FALSE(is_lower_hex_sha256("ba7816bf"));
}

TEST(ErrorCodes, ConstructorsAndComposedCode) {
    EXPECT_EQ(error_export_failed().text(), "export_failed");
    EXPECT_EQ(error_connector_provider_http(503).text(), "connector_provider_http_503");
    EXPECT_EQ(journal_publish_error(std::make_error_code(std::errc::file_exists)), "connector_journal_conflict");
    EXPECT_EQ(journal_publish_error(std::make_error_code(std::errc::no_space_on_device)), "connector_journal_io_failed");
// Each name listed in error_codes.def expands to one check that its constructor's text passes
// is_error_code_text.
#define VELMO_ERROR_CODE(name) EXPECT_TRUE(is_error_code_text(error_##name().text())) << #name;
#include "common/error_codes.def"
#undef VELMO_ERROR_CODE
}

}  // namespace
}  // namespace velmo
