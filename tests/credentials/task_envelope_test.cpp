/*
 * Checks envelope opening and device-key signing against a second implementation. A Python peer,
 * reached through run_crypto_peer, seals envelopes for this device's encryption key and verifies
 * signatures made here. SetUp installs a fresh memory store, then obtains the device public keys
 * for kScope, so every test starts with them. The cases cover plaintexts up to the size cap,
 * single-bit tampering, a wrong key or associated data, invalid UTF-8, small-order ephemeral keys,
 * and the order in which form, lock, scope and stored key are checked.
 */
#include "credentials/task_envelope.h"

#include "common/base64.h"
#include "credentials/device_crypto.h"
#include "credentials/device_identity.h"
#include "crypto_peer.h"
#include "memory_store.h"

#include <gtest/gtest.h>

namespace velmo::credentials {
namespace {

// Two distinct 64-character scopes, so a key made for one cannot open envelopes sealed for the
// other.
const std::string kScope(64, 'c');
const std::string kOtherScope(64, 'd');

std::string error_of(const Result<std::string>& r) { return r ? "ok" : r.error().text(); }

std::string b64(std::string_view bytes) { return base64_encode(bytes); }
std::string unb64(const std::string& text) {
    auto bytes = base64_decode(text);
    // A failed decode gives "<bad>", so the size or byte checks that follow fail instead of
    // dereferencing an empty result.
    return bytes ? std::string(bytes->begin(), bytes->end()) : "<bad>";
}

class TaskEnvelopeTest : public testing_support::MemoryStoreTest {
protected:
    void SetUp() override {
        // The base SetUp must run first so that the key call below uses this test's fresh store.
        MemoryStoreTest::SetUp();
        auto keys = device_public_keys(kScope, true);
        ASSERT_TRUE(keys);
        device_public = keys->encryption_public_key_b64;
        signing_public = keys->signing_public_key_b64;
    }

    // Envelopes sealed by the Python peer, one per plaintext.
    std::vector<std::string> seal(const std::vector<std::string>& plaintexts, const std::string& for_key,
                                  const std::string& aad = "A1") {
        // All plaintexts go to the peer in one request, and the tests match the "sealed" answers
        // to them by index.
        nlohmann::json request = {{"seal", nlohmann::json::array()}};
        for (const auto& p : plaintexts) {
            request["seal"].push_back({{"device_public_b64", for_key}, {"plaintext_b64", b64(p)}, {"aad_b64", b64(aad)}});
        }
        auto answer = testing_support::run_crypto_peer(request);
        EXPECT_TRUE(answer.is_object()) << "python3-cryptography peer did not answer";
        // Without an answer an empty list comes back, so each caller's size assertion fails rather
        // than indexing past the end.
        if (!answer.is_object()) return {};
        return answer["sealed"].get<std::vector<std::string>>();
    }

    std::string device_public;
    std::string signing_public;
};

TEST_F(TaskEnvelopeTest, EnvelopesSealedByTheSecondImplementationOpen) {
    // An envelope is a 2-byte version, a 32-byte ephemeral key, a 12-byte nonce and a 16-byte tag
    // around the ciphertext: 2+32+12+16 = 62 bytes of overhead, so this plaintext fills
    // kEnvelopeMaxBytes exactly.
    const std::size_t max_plaintext = kEnvelopeMaxBytes - 62;
    std::string big(max_plaintext, 'x');
    for (std::size_t i = 0; i < big.size(); i += 97) big[i] = static_cast<char>('a' + i % 26);
    const std::vector<std::string> plaintexts = {"", "{\"turn\":1}", "caf\xC3\xA9 \xF0\x9F\x98\x80", big};
    const auto sealed = seal(plaintexts, device_public);
    ASSERT_EQ(sealed.size(), plaintexts.size());
    EXPECT_EQ(unb64(sealed[0]).size(), 62u);
    EXPECT_EQ(unb64(sealed[3]).size(), kEnvelopeMaxBytes);
    for (std::size_t i = 0; i < plaintexts.size(); ++i) {
        auto opened = open_task_envelope(sealed[i], kScope);
        ASSERT_TRUE(opened) << i << " " << opened.error().text();
        EXPECT_EQ(*opened, plaintexts[i]) << i;
    }
}

TEST_F(TaskEnvelopeTest, AnyAlteredByteFailsToOpen) {
    const auto sealed = seal({"the turn document"}, device_public);
    ASSERT_EQ(sealed.size(), 1u);
    const std::string envelope = unb64(sealed[0]);
    // Every byte after the version: ephemeral key, nonce, ciphertext, tag.
    for (std::size_t i = 2; i < envelope.size(); ++i) {
        std::string altered = envelope;
        altered[i] = static_cast<char>(altered[i] ^ 0x01);
        EXPECT_EQ(error_of(open_task_envelope(b64(altered), kScope)), "envelope_open_failed") << i;
    }
    // Altering either version byte is a form fault, reported as envelope_invalid rather than as a
    // failed opening.
    for (std::size_t i = 0; i < 2; ++i) {
        std::string altered = envelope;
        altered[i] = static_cast<char>(altered[i] ^ 0x01);
        EXPECT_EQ(error_of(open_task_envelope(b64(altered), kScope)), "envelope_invalid") << i;
    }
    EXPECT_EQ(error_of(open_task_envelope(sealed[0], kScope)), "ok");
}

TEST_F(TaskEnvelopeTest, EnvelopesForAnotherDeviceOrOtherDataDoNotOpen) {
    auto other = device_public_keys(kOtherScope, true);
    ASSERT_TRUE(other);
    const auto for_other = seal({"secret"}, other->encryption_public_key_b64);
    const auto other_aad = seal({"secret"}, device_public, "A2");
    // A lone 0xFF, an overlong two-byte encoding and an encoded surrogate: each decrypts, but none
    // is valid UTF-8.
    const auto not_utf8 = seal({"\xFF", "\xC0\x80", "\xED\xA0\x80"}, device_public);
    ASSERT_EQ(for_other.size() + other_aad.size() + not_utf8.size(), 5u);
    EXPECT_EQ(error_of(open_task_envelope(for_other[0], kScope)), "envelope_open_failed");
    // The same envelope opens under the scope it was sealed for, so the failure above comes from
    // the key, not the data.
    EXPECT_EQ(open_task_envelope(for_other[0], kOtherScope), Result<std::string>("secret"));
    EXPECT_EQ(error_of(open_task_envelope(other_aad[0], kScope)), "envelope_open_failed");
    for (const auto& e : not_utf8) EXPECT_EQ(error_of(open_task_envelope(e, kScope)), "envelope_plaintext_invalid");
}

TEST_F(TaskEnvelopeTest, SmallOrderEphemeralKeysFailToOpen) {
    // u = 0, u = 1 and a point of order 8: X25519 with any scalar gives zero.
    const std::string points[] = {
        std::string(32, '\0'),
        std::string("\x01", 1) + std::string(31, '\0'),
        unb64("4Ot6fDtBuK4WVuP68Z/EatoJjeucMrH9hmIFFl9JuAA="),
    };
    for (const auto& point : points) {
        // 2 + 32 + 12 + 16 = 62 bytes, the smallest accepted form, so it passes the form checks
        // and fails only at opening.
        const std::string envelope = "A1" + point + std::string(12, '\x07') + std::string(16, '\x09');
        EXPECT_EQ(error_of(open_task_envelope(b64(envelope), kScope)), "envelope_open_failed");
    }
}

TEST_F(TaskEnvelopeTest, FormIsCheckedBeforeTheLockAndTheScope) {
    const auto sealed = seal({"x"}, device_public);
    ASSERT_EQ(sealed.size(), 1u);
    const std::string good = unb64(sealed[0]);
    std::string missing_pad = b64(std::string(62, 'A').replace(0, 2, "A1") + "x");  // 63 bytes: one "="
    missing_pad.pop_back();
    // Each case is malformed in form: one byte under or one over the size range, a wrong or
    // lower-case version, white space inside or before the text, or empty text.
    const std::string cases[] = {
        b64("A1" + std::string(59, '\0')),                        // 61 bytes
        b64("A1" + std::string(kEnvelopeMaxBytes - 1, '\0')),    // 4,194,305 bytes
        b64("A2" + good.substr(2)),
        b64("a1" + good.substr(2)),
        sealed[0].substr(0, 4) + "\n" + sealed[0].substr(4),
        " " + sealed[0],
        missing_pad,
        "",
    };
    // The first 64 characters and the rest are decoded apart: a stray "=" or
    // a character outside the alphabet is refused on either side of the cut.
    std::vector<std::string> altered;
    // The positions straddle the 64-character cut: the last characters before it and the first
    // after.
    for (std::size_t place : {0u, 61u, 62u, 63u, 64u, 65u}) {
        for (char c : {'=', '-', '\n'}) {
            std::string text = sealed[0];
            text[place] = c;
            altered.push_back(text);
        }
    }
    std::string bad_last = sealed[0];
    bad_last.back() = '*';
    altered.push_back(bad_last);
    // The store is locked and the scope is not valid, so getting envelope_invalid for every case
    // shows that form is checked before either of them.
    store->set_locked(true);
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(open_task_envelope(c, "not a scope")), "envelope_invalid") << c.size();
    }
    for (const auto& c : altered) EXPECT_EQ(error_of(open_task_envelope(c, "not a scope")), "envelope_invalid") << c;
    EXPECT_EQ(error_of(open_task_envelope(sealed[0], kScope)), "credential_store_unavailable");
    store->set_locked(false);
    // Once unlocked, a scope that differs only by an upper-case first character is refused as a
    // scope. A well-formed scope with no stored key then gives device_credentials_missing.
    EXPECT_EQ(error_of(open_task_envelope(sealed[0], "C" + kScope.substr(1))), "device_scope_invalid");
    EXPECT_EQ(error_of(open_task_envelope(sealed[0], std::string(64, 'e'))), "device_credentials_missing");
    // An entry under the "device-v2:" name for that scope, holding the UTF-16LE text "{}", is
    // found but rejected as a key.
    put_text("device-v2:" + std::string(64, 'e'), testing_support::utf16le(u"{}"));
    EXPECT_EQ(error_of(open_task_envelope(sealed[0], std::string(64, 'e'))), "stored_device_key_invalid");
}

TEST_F(TaskEnvelopeTest, SignaturesMadeHereVerifyInTheSecondImplementation) {
    // The payloads run from empty to the largest signable size, kSignaturePayloadMaxBytes.
    const std::vector<std::string> payloads = {"", "a", "proof:v1\n42\n", std::string(kSignaturePayloadMaxBytes, '\x5a')};
    nlohmann::json request = {{"verify", nlohmann::json::array()}};
    for (const auto& p : payloads) {
        auto signature = sign_with_device_key(b64(p), kScope);
        ASSERT_TRUE(signature);
        request["verify"].push_back({{"public_b64", signing_public}, {"message_b64", b64(p)}, {"signature_b64", *signature}});
    }
    // The peer must be able to say no: the first signature over another message.
    request["verify"].push_back(
        {{"public_b64", signing_public}, {"message_b64", b64("b")}, {"signature_b64", request["verify"][0]["signature_b64"]}});
    auto answer = testing_support::run_crypto_peer(request);
    ASSERT_TRUE(answer.is_object());
    // The four payloads signed here give true; the signature reused over "b" gives false.
    EXPECT_EQ(answer["verified"], nlohmann::json({true, true, true, true, false}));
}

}  // namespace
}  // namespace velmo::credentials
