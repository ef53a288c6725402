// Published vectors: RFC 8032 section 7.1 (Ed25519), RFC 7748 sections 5.2
// and 6.1 (X25519), RFC 5869 appendix A (HKDF-SHA256) and the AES-256-GCM
// test case 16 of the published AES-GCM test vectors (96-bit IV).
#include "credentials/device_crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmo::credentials {
namespace {

// Reads two hex digits per byte, drops a trailing odd digit, and gives no bytes for empty text,
// which is how an empty message is written. A non-hex digit makes std::stoi throw.
std::vector<std::uint8_t> hex(std::string_view text) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    return out;
}
template <typename C>
std::string to_hex(const C& bytes) {
    // Writes lowercase digits, high nibble first, so 0xAF becomes "af" and matches the lowercase
    // expected strings.
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) { out += kDigits[b >> 4]; out += kDigits[b & 15]; }
    return out;
}
template <std::size_t N>
std::span<const std::uint8_t, N> fixed(const std::vector<std::uint8_t>& v) { return std::span<const std::uint8_t, N>(v.data(), N); }

TEST(CryptoVectors, Ed25519Rfc8032) {
    const struct { const char *secret, *public_key, *message, *signature; } cases[] = {
        {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
         "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
        {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
        {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
         "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
         "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
    };
    // Signing is deterministic, so the exact signature is compared as well as verified.
    for (const auto& c : cases) {
        const auto seed = hex(c.secret);
        const auto message = hex(c.message);
        auto public_key = ed25519_public_key(fixed<32>(seed));
        ASSERT_TRUE(public_key);
        EXPECT_EQ(to_hex(*public_key), c.public_key);
        auto signature = ed25519_sign(fixed<32>(seed), message);
        ASSERT_TRUE(signature);
        EXPECT_EQ(to_hex(*signature), c.signature);
        const auto expected_signature = hex(c.signature);
        EXPECT_TRUE(ed25519_verify(*public_key, message, fixed<64>(expected_signature)));
        // Appending one zero byte to the message must make the same signature fail.
        auto other = message;
        other.push_back(0);
        EXPECT_FALSE(ed25519_verify(*public_key, other, fixed<64>(expected_signature)));
    }
}

TEST(CryptoVectors, X25519Rfc7748) {
    const struct { const char *scalar, *u, *out; } cases[] = {
        {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
         "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
         "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
        {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
         "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
         "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
    };
    for (const auto& c : cases) {
        const auto scalar = hex(c.scalar);
        const auto u = hex(c.u);
        // Each scalar and u-coordinate pair gives one fixed shared output.
        auto shared = x25519_shared_secret(fixed<32>(scalar), fixed<32>(u));
        ASSERT_TRUE(shared);
        EXPECT_EQ(to_hex(*shared), c.out);
    }

    // Section 5.2 iterations: k = X25519(k, u), u = old k, from k = u = 9.
    std::vector<std::uint8_t> k(32, 0), u(32, 0);
    k[0] = u[0] = 9;
    // Round 1 is checked inside the loop and round 1000 after it, so a single wrong step anywhere
    // spoils the final value.
    for (int i = 1; i <= 1000; ++i) {
        auto next = x25519_shared_secret(fixed<32>(k), fixed<32>(u));
        ASSERT_TRUE(next);
        u = k;
        k.assign(next->begin(), next->end());
        if (i == 1) EXPECT_EQ(to_hex(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
    EXPECT_EQ(to_hex(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");

    // Section 6.1: both sides derive the same secret from the public keys.
    const auto alice = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const auto bob = hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    // Each private key's derived public key must match, and each side's secret from the other's
    // public key must be equal.
    auto alice_public = x25519_public_key(fixed<32>(alice));
    auto bob_public = x25519_public_key(fixed<32>(bob));
    ASSERT_TRUE(alice_public && bob_public);
    EXPECT_EQ(to_hex(*alice_public), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(to_hex(*bob_public), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    auto ab = x25519_shared_secret(fixed<32>(alice), *bob_public);
    auto ba = x25519_shared_secret(fixed<32>(bob), *alice_public);
    ASSERT_TRUE(ab && ba);
    EXPECT_EQ(to_hex(*ab), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    EXPECT_EQ(to_hex(*ba), to_hex(*ab));

    // A small-order peer key gives the all-zero secret, which is refused.
    EXPECT_FALSE(x25519_shared_secret(fixed<32>(alice), std::array<std::uint8_t, 32>{}));
}

TEST(CryptoVectors, HkdfSha256Rfc5869) {
    const auto ikm = std::vector<std::uint8_t>(22, 0x0b);
    // The output is 42 bytes, so 84 hex digits.
    auto a1 = hkdf_sha256(ikm, hex("000102030405060708090a0b0c"), hex("f0f1f2f3f4f5f6f7f8f9"), 42);
    ASSERT_TRUE(a1);
    EXPECT_EQ(to_hex(*a1), "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
    // A.3: no salt and no info; a missing salt is HashLen zero bytes.
    auto a3 = hkdf_sha256(ikm, {}, {}, 42);
    ASSERT_TRUE(a3);
    EXPECT_EQ(to_hex(*a3), "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
    // Passing 32 zero bytes explicitly must match the empty salt above.
    auto zero_salt = hkdf_sha256(ikm, std::vector<std::uint8_t>(32, 0), {}, 42);
    ASSERT_TRUE(zero_salt);
    EXPECT_EQ(to_hex(*zero_salt), to_hex(*a3));
}

TEST(CryptoVectors, Aes256GcmTestCase16) {
    const auto key = hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
    const auto nonce = hex("cafebabefacedbaddecaf888");
    const auto aad = hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
    const auto plaintext = hex(
        "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39");
    const std::string sealed_hex =
        "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662"
        "76fc6ece0f4e1768cddf8853bb2d551b";
    // sealed is the 60-byte ciphertext followed by the 16-byte tag, 76 bytes in all.
    auto sealed = aes_256_gcm_seal(fixed<32>(key), fixed<12>(nonce), aad, plaintext);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(to_hex(*sealed), sealed_hex);
    auto opened = aes_256_gcm_open(fixed<32>(key), fixed<12>(nonce), aad, hex(sealed_hex));
    ASSERT_TRUE(opened);
    EXPECT_EQ(to_hex(*opened), to_hex(plaintext));
    auto tampered = hex(sealed_hex);
    // Flipping one bit of the last byte damages the tag, so opening must fail rather than return
    // altered plaintext.
    tampered.back() ^= 0x80;
    EXPECT_FALSE(aes_256_gcm_open(fixed<32>(key), fixed<12>(nonce), aad, tampered));
    // The additional data is authenticated, so opening without it fails even though the bytes are
    // intact.
    EXPECT_FALSE(aes_256_gcm_open(fixed<32>(key), fixed<12>(nonce), {}, hex(sealed_hex)));
}

}  // namespace
}  // namespace velmo::credentials
