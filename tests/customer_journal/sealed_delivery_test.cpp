// Sealed delivery records: identities, keys, the "CD1" text and its limits.

#include "common/base64.h"
#include "common/sha256.h"
#include "customer_journal/sealed_delivery.h"
#include "journal_test_support.h"
#include "platform/memory_credential_backend.h"

namespace velmo {
namespace {

using namespace velmo::testing;

// An identity with all five members in the accepted form. The session parameter lets a test vary
// one member while keeping the others.
Json identity(std::string session = "33333333-3333-4333-8333-333333333333") {
    return Json{{"userId", "11111111-1111-4111-8111-111111111111"},
                {"deviceId", "22222222-2222-4222-8222-222222222222"},
                {"executionSessionId", std::move(session)},
                {"signingKeyId", "44444444-4444-4444-8444-444444444444"},
                {"connectorKind", "openai_api"}};
}

// The content holds a float and a non-ASCII string, and its members are written out of sorted
// order. This exercises the sorted JSON text that is sealed.
Json record() { return Json{{"task_id", "t-1"}, {"attempt", 2}, {"content", {{"b", 1.5}, {"a", "é"}}}}; }

TEST(SealedDelivery, SealsAndOpensForTheSameIdentity) {
    MemoryKeyStore keys;
    auto sealed = seal_customer_delivery(keys, identity(), record());
    ASSERT_TRUE(sealed) << sealed.error().text();
    auto bytes = base64_decode(*sealed);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(std::string(bytes->begin(), bytes->begin() + 3), "CD1");
    EXPECT_EQ(bytes->size(), 31 + write_json_sorted(record()).size());
    auto opened = open_customer_delivery(keys, identity(), *sealed);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_TRUE(json_equal(*opened, record()));

    // Members in another order: the same binding, the same key.
    Json reordered = Json::object();
    // The identity's members are inserted in another order. It still opens the text, and the store
    // still holds a single key, so the binding does not depend on member order.
    for (const char* name : {"signingKeyId", "connectorKind", "userId", "executionSessionId", "deviceId"})
        reordered[name] = identity()[name];
    auto again = open_customer_delivery(keys, reordered, *sealed);
    ASSERT_TRUE(again);
    EXPECT_EQ(keys.entries.size(), 1u);
    // A second seal of the same value is another text (a fresh nonce); both open.
    auto second = seal_customer_delivery(keys, reordered, record());
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *sealed);
    EXPECT_TRUE(open_customer_delivery(keys, identity(), *second));
}

TEST(SealedDelivery, BindingAndKeyEntryName) {
    // The binding is a JSON array: a fixed label first, then the identity written with sorted keys
    // and no spaces.
    const std::string binding = *delivery_binding(identity());
    EXPECT_EQ(binding,
              R"(["velmo-customer-delivery-v1",{"connectorKind":"openai_api",)"
              R"("deviceId":"22222222-2222-4222-8222-222222222222",)"
              R"("executionSessionId":"33333333-3333-4333-8333-333333333333",)"
              R"("signingKeyId":"44444444-4444-4444-8444-444444444444",)"
              R"("userId":"11111111-1111-4111-8111-111111111111"}])");
    MemoryKeyStore keys;
    ASSERT_TRUE(seal_customer_delivery(keys, identity(), record()));
    ASSERT_EQ(keys.entries.size(), 1u);
    // The key entry is named by the label prefix plus the SHA-256 hex of the binding. The stored
    // key is 32 bytes.
    EXPECT_EQ(keys.entries.begin()->first, "customer-delivery-v1:" + sha256_hex(binding));
    EXPECT_EQ(keys.entries.begin()->second.size(), 32u);
}

TEST(SealedDelivery, IdentityForms) {
    // Copies the identity and replaces one member, so each case has exactly one fault.
    auto with = [](const char* name, Json value) { Json i = identity(); i[name] = std::move(value); return i; };
    Json sixth = identity();
    sixth["extra"] = "x";
    Json missing = identity();
    missing.erase("deviceId");
    struct Case { const char* name; Json identity; };
    const std::vector<Case> cases = {
        {"upper-case digits", with("userId", "11111111-1111-4111-8111-11111111111A")},
        {"sixth member", sixth},
        {"missing member", missing},
        {"fake_local kind", with("connectorKind", "fake_local")},
        {"number id", with("deviceId", 5)},
        {"dash misplaced", with("signingKeyId", "444444444-444-4444-8444-444444444444")},
        {"35 characters", with("executionSessionId", "33333333-3333-4333-8333-33333333333")},
        {"braces", with("userId", "{1111111-1111-4111-8111-11111111111}")},
        {"array", Json::array()},
        {"null", Json(nullptr)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryKeyStore keys;
        EXPECT_EQ(code_of(seal_customer_delivery(keys, c.identity, record())), "connector_journal_invalid");
        EXPECT_EQ(code_of(open_customer_delivery(keys, c.identity, "")), "connector_journal_invalid");
        // No case locks the store, because every identity is checked before any key is looked up
        // or made.
        EXPECT_EQ(keys.locks_taken, 0);  // refused before the store is touched
    }
}

TEST(SealedDelivery, AnyOtherIdentityFailsToOpen) {
    MemoryKeyStore keys;
    auto sealed = seal_customer_delivery(keys, identity(), record());
    ASSERT_TRUE(sealed);
    // Every identity member changed in turn; each identity holds a key of its
    // own (it sealed something), so the tag decides.
    std::vector<Json> others;
    // Changes the first character of each id to '9', or to '8' when it already is '9', so the id
    // stays well-formed but differs.
    for (const char* name : {"userId", "deviceId", "executionSessionId", "signingKeyId"}) {
        Json other = identity();
        std::string id = other[name];
        id[0] = id[0] == '9' ? '8' : '9';
        other[name] = id;
        others.push_back(other);
    }
    Json codex = identity();
    // codex_subscription is accepted as a connector kind, so only the binding differs from the
    // sealing identity.
    codex["connectorKind"] = "codex_subscription";
    others.push_back(codex);
    for (const Json& other : others) {
        SCOPED_TRACE(other.dump());
        // Before the other identity has sealed anything, opening finds no key. After its first
        // seal, opening finds its own key, and authentication fails instead.
        EXPECT_EQ(code_of(open_customer_delivery(keys, other, *sealed)), "connector_delivery_key_missing");
        ASSERT_TRUE(seal_customer_delivery(keys, other, Json::object()));
        EXPECT_EQ(code_of(open_customer_delivery(keys, other, *sealed)), "connector_delivery_authentication_failed");
    }
    // The same identity after its key was lost and made anew.
    keys.entries.erase("customer-delivery-v1:" + sha256_hex(*delivery_binding(identity())));
    ASSERT_TRUE(seal_customer_delivery(keys, identity(), Json::object()));
    EXPECT_EQ(code_of(open_customer_delivery(keys, identity(), *sealed)), "connector_delivery_authentication_failed");
}

TEST(SealedDelivery, OpeningNeverCreatesAKey) {
    MemoryKeyStore keys;
    // The key is looked up before the text is parsed, so an empty or non-base64 text still reports
    // a missing key. The empty store afterwards shows opening made no key.
    EXPECT_EQ(code_of(open_customer_delivery(keys, identity(), "")), "connector_delivery_key_missing");
    EXPECT_EQ(code_of(open_customer_delivery(keys, identity(), "not base64 at all")), "connector_delivery_key_missing");
    EXPECT_TRUE(keys.entries.empty());
}

TEST(SealedDelivery, ValuesThatAreNotObjects) {
    for (const Json& value : {Json::array(), Json("text"), Json(nullptr), Json(1)}) {
        MemoryKeyStore keys;
        // The identity's key is created before the value is checked, so the refused seal still
        // leaves one entry in the store.
        EXPECT_EQ(code_of(seal_customer_delivery(keys, identity(), value)), "connector_journal_invalid");
        EXPECT_EQ(keys.entries.size(), 1u);  // the new identity's key stays
    }
}

TEST(SealedDelivery, TextChanges) {
    MemoryKeyStore keys;
    const std::string sealed = *seal_customer_delivery(keys, identity(), record());
    auto code = [&](const std::string& text) { return code_of(open_customer_delivery(keys, identity(), text)); };
    // Cutting the text at the first '=' drops its padding. The unpadded form is refused, so
    // padding is required.
    const std::string unpadded = sealed.substr(0, sealed.find('='));
    ASSERT_NE(unpadded, sealed) << "the record length leaves no padding; change the record";
    EXPECT_EQ(code(unpadded), "connector_journal_invalid");
    // A newline inside the text and a trailing space are both refused as invalid.
    EXPECT_EQ(code(sealed.substr(0, 20) + "\n" + sealed.substr(20)), "connector_journal_invalid");
    EXPECT_EQ(code(sealed + " "), "connector_journal_invalid");
    // The magic bytes alone are shorter than the smallest record, so they are refused.
    EXPECT_EQ(code(base64_encode(std::string_view("CD1") )), "connector_journal_invalid");
    // Every single-character change of the text: authentication fails, unless
    // the change hits the magic or breaks the base64 rules.
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < sealed.size(); ++i) {
        if (sealed[i] == '=') continue;
        std::string changed = sealed;
        // Moves each character 17 places along the alphabet, so it always changes. The expected
        // code is computed from base64_decode itself. If decoding fails or the first three bytes
        // change, the result is invalid. If the text still decodes with the magic intact,
        // authentication fails.
        changed[i] = alphabet[(alphabet.find(sealed[i]) + 17) % 64];
        auto decoded = base64_decode(changed);
        const bool magic_intact = decoded && std::string(decoded->begin(), decoded->begin() + 3) == "CD1";
        const std::string expected =
            decoded && magic_intact ? "connector_delivery_authentication_failed" : "connector_journal_invalid";
        ASSERT_EQ(code(changed), expected) << "position " << i;
    }
}

TEST(SealedDelivery, SizeLimitsAtTheEdgeAndOnePast) {
    MemoryKeyStore keys;
    // {"v":"xxx..."} of exactly 8 MiB of JSON text.
    const std::size_t frame = std::string(R"({"v":""})").size();
    // The string length is chosen so the sorted JSON text is exactly kDeliveryValueMaxBytes long.
    Json largest = Json{{"v", std::string(kDeliveryValueMaxBytes - frame, 'x')}};
    ASSERT_EQ(write_json_sorted(largest).size(), kDeliveryValueMaxBytes);
    auto sealed = seal_customer_delivery(keys, identity(), largest);
    ASSERT_TRUE(sealed) << sealed.error().text();
    // The largest value seals to a text of exactly kDeliveryTextMaxBytes, so the text limit
    // matches the value limit.
    EXPECT_EQ(sealed->size(), kDeliveryTextMaxBytes);
    auto opened = open_customer_delivery(keys, identity(), *sealed);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(json_equal(*opened, largest));

    // One extra character makes the JSON text one byte over the limit, and sealing refuses it.
    Json over = Json{{"v", std::string(kDeliveryValueMaxBytes - frame + 1, 'x')}};
    EXPECT_EQ(code_of(seal_customer_delivery(keys, identity(), over)), "connector_journal_invalid");
    // A text one character past the largest is refused before decoding.
    EXPECT_EQ(code_of(open_customer_delivery(keys, identity(), *sealed + "A")), "connector_journal_invalid");
    // A decoded record one byte past the largest (valid base64 of 8,388,640
    // bytes is longer than the text limit, so the text check decides).
    const std::vector<std::uint8_t> too_long(kDeliveryRecordMaxBytes + 1, 'C');
    EXPECT_EQ(code_of(open_customer_delivery(keys, identity(), base64_encode(too_long))), "connector_journal_invalid");
    // The smallest record: 31 bytes pass the size checks and fail the tag; 30 do not.
    std::vector<std::uint8_t> smallest(31, 0);
    std::copy_n("CD1", 3, smallest.begin());
    EXPECT_EQ(code_of(open_customer_delivery(keys, identity(), base64_encode(smallest))),
              "connector_delivery_authentication_failed");
    smallest.pop_back();
    EXPECT_EQ(code_of(open_customer_delivery(keys, identity(), base64_encode(smallest))), "connector_journal_invalid");
}

TEST(SealedDelivery, PlaintextThatIsNotAnObject) {
    // Sealed by hand with the identity's key: a tag that verifies around a
    // plaintext the program would never seal.
    MemoryKeyStore keys;
    ASSERT_TRUE(seal_customer_delivery(keys, identity(), Json::object()));
    // false is passed so the lookup does not make a new key. The key already exists from the seal
    // above.
    auto key = delivery_key(keys, identity(), false);
    ASSERT_TRUE(key);
    const std::string binding = *delivery_binding(identity());
    // These plaintexts are sealed under the identity's key and binding with a fixed nonce, so the
    // tag verifies. An array, null, duplicate members and a truncated object are refused as
    // invalid. Whitespace around an object is accepted.
    for (const char* plaintext : {"[1]", "null", "{\"a\":1,\"a\":2}", "{", " {\"a\":1} "}) {
        SCOPED_TRACE(plaintext);
        std::array<std::uint8_t, 12> nonce{};
        auto sealed = key->seal(nonce, as_bytes(binding), as_bytes(plaintext));
        // The 15-byte header (3 magic bytes, then the 12-byte nonce) is left as "CD1" followed by
        // zeros, matching the zero nonce used to seal.
        std::vector<std::uint8_t> bytes(15 + sealed->size());
        std::copy_n("CD1", 3, bytes.begin());
        std::copy(sealed->begin(), sealed->end(), bytes.begin() + 15);
        const std::string expected = std::string(plaintext) == " {\"a\":1} " ? "ok" : "connector_journal_invalid";
        EXPECT_EQ(code_of(open_customer_delivery(keys, identity(), base64_encode(bytes))), expected);
    }
}

TEST(SealedDelivery, StoreFailures) {
    MemoryKeyStore keys;
    // A failed lock or a failed write is reported as credential_store_unavailable. Each flag is
    // cleared before the next check.
    keys.lock_fails = true;
    EXPECT_EQ(code_of(seal_customer_delivery(keys, identity(), record())), "credential_store_unavailable");
    keys.lock_fails = false;
    keys.write_fails = true;
    EXPECT_EQ(code_of(seal_customer_delivery(keys, identity(), record())), "credential_store_unavailable");
    keys.write_fails = false;
    keys.read_fails = true;
    // A failed read when opening is reported as credential_store_unavailable, not as a missing
    // key.
    EXPECT_EQ(code_of(open_customer_delivery(keys, identity(), "")), "credential_store_unavailable");
    keys.read_fails = false;
    // A stored key of 31 bytes, not the 32 seen in BindingAndKeyEntryName, is refused as invalid
    // by both seal and open.
    keys.entries["customer-delivery-v1:" + sha256_hex(*delivery_binding(identity()))] = std::vector<std::uint8_t>(31, 1);
    EXPECT_EQ(code_of(seal_customer_delivery(keys, identity(), record())), "connector_journal_invalid");
    EXPECT_EQ(code_of(open_customer_delivery(keys, identity(), "")), "connector_journal_invalid");
}

TEST(SealedDelivery, ThroughTheProgramsCredentialStore) {
    auto backend = std::make_unique<platform::MemoryCredentialBackend>();
    platform::MemoryCredentialBackend* store = backend.get();
    // Installs an in-memory backend behind the program's credential store. The seal and open calls
    // without a store argument then use it, and the test keeps a raw pointer to inspect and lock
    // it.
    platform::install_credential_backend(std::move(backend));
    auto sealed = seal_customer_delivery(identity(), record());
    ASSERT_TRUE(sealed) << sealed.error().text();
    const auto entries = store->snapshot();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries.begin()->first, "customer-delivery-v1:" + sha256_hex(*delivery_binding(identity())));
    EXPECT_EQ(entries.begin()->second.size(), 32u);
    auto opened = open_customer_delivery(identity(), *sealed);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(json_equal(*opened, record()));
    // A locked store is a failure, never an absent key: no key is replaced.
    store->set_locked(true);
    EXPECT_EQ(code_of(seal_customer_delivery(identity(), record())), "credential_store_unavailable");
    EXPECT_EQ(code_of(open_customer_delivery(identity(), *sealed)), "credential_store_unavailable");
    store->set_locked(false);
    EXPECT_EQ(store->snapshot(), entries);
}

}  // namespace
}  // namespace velmo
