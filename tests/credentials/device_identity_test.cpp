/*
 * Tests the per-scope device identity: a stored bundle of two private keys and a proof counter,
 * kept under one entry per scope in the memory store fixture. device_public_keys creates the
 * bundle when asked and otherwise only reads it, while next_proof_counter, sign_with_device_key
 * and delete_device_credentials read, update or remove it. Helpers write bundle text in its stored
 * UTF-16LE form and read it back, so tests can plant broken bundles and confirm that failing calls
 * leave the text unchanged. Faults injected by operation and entry name separate store failures
 * from absence and exercise the legacy entry cleanup.
 */
#include "credentials/device_identity.h"

#include "common/base64.h"
#include "credentials/device_crypto.h"
#include "memory_store.h"

#include <gtest/gtest.h>

namespace velmo::credentials {
namespace {

using platform::CredentialOperation;
using testing_support::utf16le;

// Sixty-four lowercase characters form a scope the commands accept, and kEntry is the entry the
// bundle for it is checked under.
const std::string kScope(64, 'a');
const std::string kEntry = "device-v2:" + kScope;

std::string error_of(const Status& s) { return s ? "ok" : s.error().text(); }
template <typename T>
std::string error_of(const Result<T>& r) { return r ? "ok" : r.error().text(); }

std::u16string widen(std::string_view ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// Builds bundle text with members in the stored order and no spaces. The counter is inserted raw,
// so tests can give non-numbers, and extra lands just before the closing brace.
std::string bundle_text(std::string signing, std::string encryption, std::string counter, std::string extra = "",
                        std::string schema = "velmo-device-credentials-v2") {
    return R"({"schema_version":")" + schema + R"(","signing_private_key_b64":")" + signing +
           R"(","encryption_private_key_b64":")" + encryption + R"(","proof_counter":)" + counter + extra + "}";
}

// Each 32-byte key encodes to 44 base64 characters ending in one "=", a valid key length.
const std::string kKeyA = base64_encode(std::string(32, 'A'));
const std::string kKeyB = base64_encode(std::string(32, 'B'));

class DeviceIdentityTest : public testing_support::MemoryStoreTest {
protected:
    // Widens the ASCII text one code unit per character and stores it as UTF-16LE.
    void put_bundle(const std::string& text) { put_text(kEntry, utf16le(widen(text))); }
    std::string stored_bundle() {
        const auto blob = raw(kEntry);
        std::string ascii;
        // Takes the low byte of each code unit, which reads the text back correctly only while it
        // is ASCII.
        for (std::size_t i = 0; i < blob.size(); i += 2) ascii += static_cast<char>(blob[i]);
        return ascii;
    }
};

TEST_F(DeviceIdentityTest, EveryCommandRefusesABadScope) {
    // Lengths 63 and 65, an uppercase 'A', a 'g' and the empty text are each refused.
    const std::string scopes[] = {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "A",
                                  std::string(63, 'a') + "g", ""};
    const std::string payload = base64_encode(std::string("p"));
    for (const auto& scope : scopes) {
        EXPECT_EQ(error_of(device_public_keys(scope, true)), "device_scope_invalid");
        EXPECT_EQ(error_of(device_public_keys(scope, false)), "device_scope_invalid");
        EXPECT_EQ(error_of(next_proof_counter(scope)), "device_scope_invalid");
        EXPECT_EQ(error_of(sign_with_device_key(payload, scope)), "device_scope_invalid");
        EXPECT_EQ(error_of(delete_device_credentials(scope)), "device_scope_invalid");
    }
    // Every command checks the scope before touching the store, so nothing was written.
    EXPECT_TRUE(store->snapshot().empty());
}

TEST_F(DeviceIdentityTest, KeysAreCreatedOnceAndCounterRisesByOne) {
    // Before creation, each command reports missing and none creates the entry.
    EXPECT_EQ(error_of(device_public_keys(kScope, false)), "device_credentials_missing");
    EXPECT_EQ(error_of(next_proof_counter(kScope)), "device_credentials_missing");
    // An empty payload is valid, so this failure comes from the missing bundle.
    EXPECT_EQ(error_of(sign_with_device_key("", kScope)), "device_credentials_missing");
    EXPECT_FALSE(has(kEntry));

    auto created = device_public_keys(kScope, true);
    ASSERT_TRUE(created);
    // 32-byte public keys encode to 44 base64 characters.
    EXPECT_EQ(created->signing_public_key_b64.size(), 44u);
    EXPECT_EQ(created->encryption_public_key_b64.size(), 44u);
    const std::string stored = stored_bundle();
    // The new bundle is stored compactly, with its counter at 0.
    EXPECT_TRUE(stored.starts_with(R"({"schema_version":"velmo-device-credentials-v2","signing_private_key_b64":")"));
    EXPECT_TRUE(stored.ends_with(R"(","proof_counter":0})"));

    auto again = device_public_keys(kScope, false);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->signing_public_key_b64, created->signing_public_key_b64);
    EXPECT_EQ(again->encryption_public_key_b64, created->encryption_public_key_b64);
    auto again_create = device_public_keys(kScope, true);  // never replaces a stored bundle
    ASSERT_TRUE(again_create);
    EXPECT_EQ(again_create->signing_public_key_b64, created->signing_public_key_b64);
    // The stored text is unchanged byte for byte.
    EXPECT_EQ(stored_bundle(), stored);

    // Each call returns the stored value plus one and stores that value, so the bundle then ends
    // with 2.
    EXPECT_EQ(next_proof_counter(kScope), Result<std::uint64_t>(1));
    EXPECT_EQ(next_proof_counter(kScope), Result<std::uint64_t>(2));
    EXPECT_TRUE(stored_bundle().ends_with(R"(","proof_counter":2})"));

    // Another scope has its own keys.
    auto other = device_public_keys(std::string(64, 'b'), true);
    ASSERT_TRUE(other);
    EXPECT_NE(other->signing_public_key_b64, created->signing_public_key_b64);
    EXPECT_NE(other->encryption_public_key_b64, created->encryption_public_key_b64);

    ASSERT_TRUE(delete_device_credentials(kScope));
    EXPECT_FALSE(has(kEntry));
    EXPECT_TRUE(delete_device_credentials(kScope));  // nothing stored: still success
    // After deletion, creation makes new keys and the counter starts over at 1.
    auto recreated = device_public_keys(kScope, true);
    ASSERT_TRUE(recreated);
    EXPECT_NE(recreated->signing_public_key_b64, created->signing_public_key_b64);
    EXPECT_EQ(next_proof_counter(kScope), Result<std::uint64_t>(1));
}

TEST_F(DeviceIdentityTest, PublicKeysDeriveFromTheStoredPrivateKeys) {
    // RFC 8032 test 1 seed, RFC 7748 Alice's scalar.
    const std::string seed_b64 = base64_encode(*base64_decode("nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A="));
    const std::string alice_b64 = "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=";
    put_bundle(bundle_text(seed_b64, alice_b64, "7"));
    auto keys = device_public_keys(kScope, false);
    ASSERT_TRUE(keys);
    // The expected keys are fixed values for these private keys, so derivation from the stored
    // keys is checked exactly.
    EXPECT_EQ(keys->signing_public_key_b64, "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=");
    EXPECT_EQ(keys->encryption_public_key_b64, "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=");
    auto signature = sign_with_device_key("", kScope);
    ASSERT_TRUE(signature);
    // Ed25519 signing is deterministic, so the signature of the empty payload is a fixed text.
    EXPECT_EQ(*signature,
              "5VZDAMNgrHKQhuLMgG6CioSHfx645dl02HPgZSJJAVVfuIIVkKM7rMYeOXAc+bRr0lv18FlbviRlUUFDjnoQCw==");
    // A stored counter of 7 gives 8.
    EXPECT_EQ(next_proof_counter(kScope), Result<std::uint64_t>(8));
}

TEST_F(DeviceIdentityTest, CounterStopsAtItsLastValueAndFailedWritesKeepIt) {
    // 2^64 - 2 is stored, so the next call returns 2^64 - 1 and stores it.
    put_bundle(bundle_text(kKeyA, kKeyB, "18446744073709551614"));
    EXPECT_EQ(next_proof_counter(kScope), Result<std::uint64_t>(UINT64_MAX));
    const std::string at_max = stored_bundle();
    EXPECT_TRUE(at_max.ends_with(R"("proof_counter":18446744073709551615})"));
    // At 2^64 - 1 the call is refused without wrapping, and the stored text stays as it was.
    EXPECT_EQ(error_of(next_proof_counter(kScope)), "proof_counter_exhausted");
    EXPECT_EQ(stored_bundle(), at_max);

    put_bundle(bundle_text(kKeyA, kKeyB, "41"));
    // Only writes fail here, so the counter is read and advanced but cannot be stored.
    store->set_fault([](CredentialOperation op, std::string_view) { return op == CredentialOperation::write; });
    EXPECT_EQ(error_of(next_proof_counter(kScope)), "credential_store_unavailable");
    store->clear_fault();
    // Getting 42 after the fault is cleared shows that the failed call did not advance the stored
    // 41.
    EXPECT_EQ(next_proof_counter(kScope), Result<std::uint64_t>(42));
}

TEST_F(DeviceIdentityTest, BrokenBundlesFailEveryCommandButDelete) {
    const std::string key31 = base64_encode(std::string(31, 'A'));
    const std::string key33 = base64_encode(std::string(33, 'A'));
    std::string padded = bundle_text(kKeyA, kKeyB, "0");
    // Spaces are appended after the closing brace until the text is 1,025 bytes, which is still
    // valid JSON.
    padded += std::string(1025 - padded.size(), ' ');
    // Each text breaks the bundle in one way: another schema, an unknown member, a repeated
    // proof_counter, keys of 31 or 33 bytes, unpadded base64, a counter out of range or not a
    // plain unsigned integer, an oversized text, missing members, an empty text or null.
    const std::string cases[] = {
        bundle_text(kKeyA, kKeyB, "0", "", "velmo-device-credentials-v1"),
        bundle_text(kKeyA, kKeyB, "0", R"(,"extra":1)"),
        bundle_text(kKeyA, kKeyB, "0", R"(,"proof_counter":1)"),
        bundle_text(key31, kKeyB, "0"),
        bundle_text(kKeyA, key33, "0"),
        bundle_text(kKeyA.substr(0, 43), kKeyB, "0"),       // missing "="
        bundle_text(kKeyA, kKeyB, "18446744073709551616"),  // over 2^64 - 1
        bundle_text(kKeyA, kKeyB, "-1"),
        bundle_text(kKeyA, kKeyB, "1.0"),
        bundle_text(kKeyA, kKeyB, "\"1\""),
        bundle_text(kKeyA, kKeyB, "01"),
        padded,                                             // 1,025 bytes
        R"({"schema_version":"velmo-device-credentials-v2","signing_private_key_b64":")" + kKeyA + R"("})",
        "",
        "null",
    };
    const std::string payload = base64_encode(std::string("p"));
    const std::string envelope = base64_encode(std::string("A1") + std::string(60, '\0'));
    for (const auto& text : cases) {
        put_bundle(text);
        // Even with createIfMissing true, a broken bundle is reported and not replaced.
        EXPECT_EQ(error_of(device_public_keys(kScope, true)), "stored_device_key_invalid") << text;
        EXPECT_EQ(error_of(next_proof_counter(kScope)), "stored_device_key_invalid") << text;
        EXPECT_EQ(error_of(sign_with_device_key(payload, kScope)), "stored_device_key_invalid") << text;
        // The text stays as written, and only delete removes it.
        EXPECT_EQ(stored_bundle(), text);
        ASSERT_TRUE(delete_device_credentials(kScope));
        EXPECT_FALSE(has(kEntry));
    }
    // At 1,024 bytes, white space included, the bundle is still read.
    padded.pop_back();
    // At 1,024 bytes the bundle is accepted, and its counter of 0 gives 1.
    put_bundle(padded);
    EXPECT_TRUE(device_public_keys(kScope, false));
    EXPECT_EQ(next_proof_counter(kScope), Result<std::uint64_t>(1));
}

TEST_F(DeviceIdentityTest, PayloadIsCheckedBeforeTheScopeAndTheStore) {
    // With the store locked and the scope invalid, payload errors must come first.
    store->set_locked(true);
    // Each string is refused as a payload: short or broken padding, a newline, an inner space,
    // characters outside the standard alphabet, or no padding at all.
    const std::string bad[] = {"QR==", "QQ=", "QQ==\n", "QQ ==", "-_==", "QQ"};
    for (const auto& b : bad) {
        EXPECT_EQ(error_of(sign_with_device_key(b, "bad scope")), "signature_payload_invalid") << b;
    }
    // One byte over kSignaturePayloadMaxBytes gets its own code, also before the scope and store
    // checks.
    const std::string over = base64_encode(std::string(kSignaturePayloadMaxBytes + 1, 'x'));
    EXPECT_EQ(error_of(sign_with_device_key(over, "bad scope")), "signature_payload_too_large");
    // An empty payload and a good scope both pass, so the locked store is reached.
    EXPECT_EQ(error_of(sign_with_device_key("", kScope)), "credential_store_unavailable");
    store->set_locked(false);

    auto keys = device_public_keys(kScope, true);
    ASSERT_TRUE(keys);
    const std::string at_limit(kSignaturePayloadMaxBytes, 'y');
    // A payload of exactly the limit is signed, and the signature then verifies against the
    // decoded signing public key.
    auto signature = sign_with_device_key(base64_encode(at_limit), kScope);
    ASSERT_TRUE(signature);
    EXPECT_EQ(signature->size(), 88u);
    const auto public_key = *base64_decode(keys->signing_public_key_b64);
    const auto raw_signature = *base64_decode(*signature);
    EXPECT_TRUE(ed25519_verify(std::span<const std::uint8_t, 32>(public_key.data(), 32), byte_span(at_limit),
                               std::span<const std::uint8_t, 64>(raw_signature.data(), 64)));
}

TEST_F(DeviceIdentityTest, LegacyEntriesAreDeletedOnEveryCall) {
    // Three legacy entries are planted, and only the removal of one of them is made to fail.
    for (const char* legacy : {"device-ed25519", "device-x25519", "proof-counter"}) store->put_raw(legacy, byte_span("old"));
    store->set_fault([](CredentialOperation op, std::string_view name) {
        return op == CredentialOperation::remove && name == "device-x25519";
    });
    // The bundle is created first, and then the cleanup failure is reported.
    EXPECT_EQ(error_of(device_public_keys(kScope, true)), "legacy_device_credential_cleanup_failed");
    EXPECT_TRUE(has(kEntry));  // the new bundle stays
    EXPECT_FALSE(has("device-ed25519"));
    EXPECT_FALSE(has("proof-counter"));  // attempted after the failure
    EXPECT_TRUE(has("device-x25519"));
    const std::string stored = stored_bundle();
    store->clear_fault();
    // The next call repeats the cleanup, removing the remaining legacy entry without touching the
    // bundle.
    auto keys = device_public_keys(kScope, false);
    ASSERT_TRUE(keys);
    EXPECT_EQ(stored_bundle(), stored);
    EXPECT_FALSE(has("device-x25519"));
    // Deleting a scope leaves the legacy entries' absence and other entries alone.
    store->put_raw("customer-turn-journal-v1:x", byte_span("k"));
    ASSERT_TRUE(delete_device_credentials(kScope));
    EXPECT_TRUE(has("customer-turn-journal-v1:x"));
}

TEST_F(DeviceIdentityTest, StoreFailuresAreNotAbsence) {
    ASSERT_TRUE(device_public_keys(kScope, true));
    const std::string stored = stored_bundle();
    // Only reads of this scope's bundle fail.
    store->set_fault([](CredentialOperation op, std::string_view name) {
        return op == CredentialOperation::read && name == kEntry;
    });
    // With createIfMissing true, a failed read is not taken as absence, and the later comparison
    // shows that no new bundle replaced the stored one.
    EXPECT_EQ(error_of(device_public_keys(kScope, true)), "credential_store_unavailable");
    EXPECT_EQ(error_of(next_proof_counter(kScope)), "credential_store_unavailable");
    store->set_fault([](CredentialOperation op, std::string_view name) {
        return op == CredentialOperation::remove && name == kEntry;
    });
    EXPECT_EQ(error_of(delete_device_credentials(kScope)), "credential_store_unavailable");
    store->clear_fault();
    EXPECT_EQ(stored_bundle(), stored);
    // A bundle text that is not valid UTF-16 is a store failure.
    put_text(kEntry, std::string("{\0\x00\xD8", 4));
    // Text that is not valid UTF-16 is reported as a store failure, not as
    // stored_device_key_invalid.
    EXPECT_EQ(error_of(next_proof_counter(kScope)), "credential_store_unavailable");
}

}  // namespace
}  // namespace velmo::credentials
