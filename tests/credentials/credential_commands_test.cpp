// The credential and device commands through the dispatcher: argument
// reading, reply texts and error codes as the page sees them.
#include "common/base64.h"
#include "credentials/device_identity.h"
#include "crypto_peer.h"
#include "host/memory_host.h"
#include "main/invoke_dispatcher.h"
#include "memory_store.h"

#include <gtest/gtest.h>

#include <chrono>

namespace velmo::credentials {
namespace {

using host::ReplyRecord;
using State = ReplyRecord::State;

// Sixty-four '3' characters form a scope the device commands accept; the cases below change its
// length or case to provoke device_scope_invalid.
const std::string kScope(64, '3');

// Runs one command through the dispatcher on the memory host and waits for the reply. The check
// that answers is 1 catches a command that replies twice or never, and the command name labels any
// failure.
ReplyRecord call(const std::string& command, nlohmann::json arguments) {
    ReplyRecord reply = host::call_and_wait(&invoke_dispatcher, command, std::move(arguments));
    EXPECT_EQ(reply.answers, 1) << command;
    return reply;
}

// JSON-encodes the text as a string literal, because reply texts are JSON. An error code arrives
// quoted, while a resolved empty reply is the bare text null.
std::string quoted(const std::string& text) { return nlohmann::json(text).dump(); }

// The host's argument-error text for the key (the reason is not compared).
bool names_key(const ReplyRecord& reply, const std::string& command, const std::string& key) {
    // Asking the host for the error text with an empty reason and decoding it gives the fixed part
    // naming the command and key, which a real rejection must start with.
    const auto prefix = nlohmann::json::parse(host::argument_error_text(command, key, "")).get<std::string>();
    // Parsing without exceptions turns a reply that is not JSON into a discarded value, so
    // is_string fails instead of the test throwing.
    const auto text = nlohmann::json::parse(reply.text, nullptr, false);
    return reply.state == State::rejected && text.is_string() && text.get<std::string>().starts_with(prefix);
}

// Each test starts from the memory store fixture, so the store begins empty and `store` is there
// for snapshots and locking.
class CredentialCommandsThroughDispatcher : public testing_support::MemoryStoreTest {};

TEST_F(CredentialCommandsThroughDispatcher, AnswerWithTheirRepliesAndCodes) {
    const std::string long_key(513, 'k');
    struct Case {
        std::string command;
        nlohmann::json arguments;
        State state;
        std::string text;
    };
    // The cases run in order against one store, so earlier sets and deletes decide later replies.
    // The first get of the session name answers null because nothing is stored yet, the get after
    // the set returns the stored text although an unknown "extra" member was passed, and the get
    // after the delete is null again.
    const Case cases[] = {
        {"credential_get", {{"name", "supabase-auth:sb-1"}}, State::resolved, "null"},
        {"credential_set", {{"name", "supabase-auth:sb-1"}, {"value", "{\"session\":\"\xC3\xA9\"}"}}, State::resolved, "null"},
        {"credential_get", {{"name", "supabase-auth:sb-1"}, {"extra", 1}}, State::resolved, quoted("{\"session\":\"\xC3\xA9\"}")},
        {"credential_get", {{"name", "openai-api-key"}}, State::rejected, quoted("credential_read_forbidden")},
        {"credential_get", {{"name", "supabase-auth:"}}, State::rejected, quoted("credential_name_forbidden")},
        {"credential_set", {{"name", "foo"}, {"value", "v"}}, State::rejected, quoted("credential_name_forbidden")},
        {"credential_set", {{"name", "openai-api-key"}, {"value", long_key}}, State::rejected, quoted("credential_value_invalid")},
        {"credential_set", {{"name", "openai-api-key"}, {"value", ""}}, State::rejected, quoted("credential_value_invalid")},
        {"credential_set", {{"name", "openai-api-key"}, {"value", "sk-1"}}, State::resolved, "null"},
        {"credential_delete", {{"name", "supabase-auth:sb-1"}}, State::resolved, "null"},
        {"credential_get", {{"name", "supabase-auth:sb-1"}}, State::resolved, "null"},
        {"credential_delete", {{"name", "supabase-auth:sb 1"}}, State::rejected, quoted("credential_name_forbidden")},
        {"credential_delete", {{"name", "openai-api-key"}}, State::resolved, "null"},
        {"device_public_keys", {{"scope", kScope}, {"createIfMissing", false}}, State::rejected, quoted("device_credentials_missing")},
        {"device_public_keys", {{"scope", "A" + kScope.substr(1)}, {"createIfMissing", true}}, State::rejected, quoted("device_scope_invalid")},
        {"next_proof_counter", {{"scope", kScope}}, State::rejected, quoted("device_credentials_missing")},
        {"sign_with_device_key", {{"payloadB64", "QR=="}, {"scope", "x"}}, State::rejected, quoted("signature_payload_invalid")},
        {"sign_with_device_key", {{"payloadB64", ""}, {"scope", kScope}}, State::rejected, quoted("device_credentials_missing")},
        {"open_task_envelope", {{"ciphertextB64", "QTE="}, {"scope", "x"}}, State::rejected, quoted("envelope_invalid")},
        {"open_task_envelope", {{"ciphertextB64", base64_encode("A1" + std::string(60, 'x'))}, {"scope", "x"}}, State::rejected, quoted("device_scope_invalid")},
        {"delete_device_credentials", {{"scope", kScope}}, State::resolved, "null"},
        {"delete_device_credentials", {{"scope", kScope + "0"}}, State::rejected, quoted("device_scope_invalid")},
    };
    // Values of 513 characters or none at all are refused. The sign and open commands check the
    // payload or ciphertext before the scope, so scope "x" only surfaces once the 62-byte envelope
    // starting with "A1" passes that check. Deleting device credentials that were never stored
    // resolves with null.
    for (const auto& c : cases) {
        const ReplyRecord reply = call(c.command, c.arguments);
        EXPECT_EQ(reply.state, c.state) << c.command << " " << c.arguments.dump();
        EXPECT_EQ(reply.text, c.text) << c.command << " " << c.arguments.dump();
        EXPECT_EQ(reply.answers, 1);
    }
}

TEST_F(CredentialCommandsThroughDispatcher, UnreadableArgumentsNeverReachTheBody) {
    // Each case gives a key of the wrong JSON type or leaves it out. createIfMissing has no
    // default, and the string "true" is not taken as a boolean.
    const struct { std::string command; nlohmann::json arguments; std::string key; } cases[] = {
        {"credential_set", {{"name", "openai-api-key"}, {"value", 42}}, "value"},
        {"credential_set", {{"value", "v"}}, "name"},
        {"credential_get", {{"name", nullptr}}, "name"},
        {"device_public_keys", {{"scope", kScope}, {"createIfMissing", "true"}}, "createIfMissing"},
        {"device_public_keys", {{"scope", kScope}}, "createIfMissing"},
        {"next_proof_counter", nlohmann::json::object(), "scope"},
        {"sign_with_device_key", {{"scope", kScope}}, "payloadB64"},
        {"open_task_envelope", {{"ciphertextB64", 1}, {"scope", kScope}}, "ciphertextB64"},
        {"delete_device_credentials", {{"scope", 5}}, "scope"},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(names_key(call(c.command, c.arguments), c.command, c.key)) << c.command;
    }
    // An empty store shows that no case reached the store body, including the set whose name was
    // valid but whose value was a number.
    EXPECT_TRUE(store->snapshot().empty());
}

TEST_F(CredentialCommandsThroughDispatcher, DeviceIdentityServesTheWholeFlow) {
    // Creates and stores a bundle for kScope; every later step depends on it.
    const ReplyRecord created = call("device_public_keys", {{"scope", kScope}, {"createIfMissing", true}});
    ASSERT_EQ(created.state, State::resolved) << created.text;
    // A JSON value with sorted members and nothing else.
    const auto keys = nlohmann::json::parse(created.text);
    // Building the expected text from the parsed values checks the exact serialization (two
    // members, alphabetical order, no spaces) without knowing the random keys.
    EXPECT_EQ(created.text, "{\"encryption_public_key_b64\":" + quoted(keys["encryption_public_key_b64"]) +
                                ",\"signing_public_key_b64\":" + quoted(keys["signing_public_key_b64"]) + "}");
    // Asking again without creation returns the same text, so the keys were stored and not
    // generated anew.
    EXPECT_EQ(call("device_public_keys", {{"scope", kScope}, {"createIfMissing", false}}).text, created.text);

    // The counter starts at 1 after creation and rises by one per call, replied as a bare JSON
    // number.
    EXPECT_EQ(call("next_proof_counter", {{"scope", kScope}}).text, "1");
    EXPECT_EQ(call("next_proof_counter", {{"scope", kScope}}).text, "2");

    const std::string payload = base64_encode(std::string("proof:2"));
    const ReplyRecord signed_reply = call("sign_with_device_key", {{"payloadB64", payload}, {"scope", kScope}});
    ASSERT_EQ(signed_reply.state, State::resolved);
    const std::string signature = nlohmann::json::parse(signed_reply.text).get<std::string>();
    // A 64-byte signature in padded base64 takes 22 groups of 4 characters, 88 in all.
    EXPECT_EQ(signature.size(), 88u);

    // An independent implementation seals a plaintext to the device's encryption public key and
    // checks the device signature with the signing public key, so both published keys are
    // exercised.
    auto peer = testing_support::run_crypto_peer(
        {{"seal", {{{"device_public_b64", keys["encryption_public_key_b64"]}, {"plaintext_b64", base64_encode(std::string("{\"a\":\"\\u00e9\"}"))}}}},
         {"verify", {{{"public_b64", keys["signing_public_key_b64"]}, {"message_b64", payload}, {"signature_b64", signature}}}}});
    ASSERT_TRUE(peer.is_object());
    // verified holds one result per verify request, and sealed holds one ciphertext per seal
    // request.
    EXPECT_EQ(peer["verified"], nlohmann::json({true}));
    const ReplyRecord opened = call("open_task_envelope", {{"ciphertextB64", peer["sealed"][0]}, {"scope", kScope}});
    EXPECT_EQ(opened.state, State::resolved);
    // The plaintext contains a literal backslash-u escape, and the reply carries the opened bytes
    // as one JSON string with that escape kept, not as a parsed object.
    EXPECT_EQ(opened.text, quoted("{\"a\":\"\\u00e9\"}"));

    // After the delete, the counter command finds no bundle and rejects.
    EXPECT_EQ(call("delete_device_credentials", {{"scope", kScope}}).text, "null");
    EXPECT_EQ(call("next_proof_counter", {{"scope", kScope}}).text, quoted("device_credentials_missing"));
}

TEST_F(CredentialCommandsThroughDispatcher, CounterRepliesAsAnUnsigned64BitNumberUpToItsEnd) {
    ASSERT_EQ(call("device_public_keys", {{"scope", kScope}, {"createIfMissing", true}}).state, State::resolved);
    // Move the stored counter next to its end.
    auto lock = lock_credential_store();
    ASSERT_TRUE(lock);
    // Both the result and the value inside it must be present before the bundle is edited.
    auto loaded = load_device_credentials(*lock, kScope);
    ASSERT_TRUE(loaded && *loaded);
    (*loaded)->bundle.proof_counter = UINT64_MAX - 1;
    ASSERT_TRUE(store_device_credentials(*lock, kScope, (*loaded)->bundle));
    // Overwriting the held guard with an error result destroys it, which releases the lock before
    // the commands below run.
    lock = fail(error_credential_store_unavailable());  // release

    // UINT64_MAX - 1 plus one gives 18446744073709551615, which must arrive as these exact digits.
    EXPECT_EQ(call("next_proof_counter", {{"scope", kScope}}).text, "18446744073709551615");
    const ReplyRecord exhausted = call("next_proof_counter", {{"scope", kScope}});
    // The counter does not wrap to 0; the call is refused instead.
    EXPECT_EQ(exhausted.state, State::rejected);
    EXPECT_EQ(exhausted.text, quoted("proof_counter_exhausted"));
}

TEST_F(CredentialCommandsThroughDispatcher, AnUnusableStoreAnswersStoreUnavailable) {
    // Locking the memory store makes backend operations fail. Every case's arguments are valid, so
    // the failure comes from the store and not from argument checks.
    store->set_locked(true);
    const struct { std::string command; nlohmann::json arguments; } cases[] = {
        {"credential_get", {{"name", "supabase-auth:x"}}},
        {"credential_set", {{"name", "supabase-auth:x"}, {"value", "v"}}},
        {"credential_delete", {{"name", "openai-api-key"}}},
        {"device_public_keys", {{"scope", kScope}, {"createIfMissing", true}}},
        {"next_proof_counter", {{"scope", kScope}}},
        {"sign_with_device_key", {{"payloadB64", ""}, {"scope", kScope}}},
        {"delete_device_credentials", {{"scope", kScope}}},
        {"open_task_envelope", {{"ciphertextB64", base64_encode("A1" + std::string(60, 'x'))}, {"scope", kScope}}},
    };
    for (const auto& c : cases) {
        const ReplyRecord reply = call(c.command, c.arguments);
        EXPECT_EQ(reply.state, State::rejected) << c.command;
        // Even a command whose answer would otherwise be absence, such as getting a name never
        // stored, reports the store failure.
        EXPECT_EQ(reply.text, quoted("credential_store_unavailable")) << c.command;
    }
}

}  // namespace
}  // namespace velmo::credentials
