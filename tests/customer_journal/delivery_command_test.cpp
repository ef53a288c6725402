// seal_customer_delivery and open_customer_delivery as the page calls them:
// through the program's dispatcher, over the credential store.

#include "host/memory_host.h"
#include "main/invoke_dispatcher.h"
#include "platform/memory_credential_backend.h"

#include <gtest/gtest.h>

namespace velmo {
namespace {

using host::ReplyRecord;

// Every command must answer exactly once, and the count is checked here on each call.
ReplyRecord call(const std::string& command, const nlohmann::json& arguments) {
    ReplyRecord reply = host::call_and_wait(&invoke_dispatcher, command, arguments);
    EXPECT_EQ(reply.answers, 1) << command;
    return reply;
}

// Sealing and opening are tied to this identity: changing only executionSessionId below gives a
// different key.
const nlohmann::json kIdentity = {{"connectorKind", "codex_subscription"},
                                  {"userId", "11111111-1111-4111-8111-111111111111"},
                                  {"deviceId", "22222222-2222-4222-8222-222222222222"},
                                  {"executionSessionId", "33333333-3333-4333-8333-333333333333"},
                                  {"signingKeyId", "44444444-4444-4444-8444-444444444444"}};

TEST(DeliveryCommands, SealThenOpenThroughTheDispatcher) {
    // A fresh backend, so no delivery key from an earlier test is present.
    platform::install_credential_backend(std::make_unique<platform::MemoryCredentialBackend>());
    // Members out of order, a fractional number and a non-ASCII string, to show the canonical form
    // that comes back.
    const nlohmann::json value = nlohmann::json::parse(R"({"z":[1,2.5,"é"],"a":{"y":null,"b":true}})");
    ReplyRecord sealed = call("seal_customer_delivery", {{"identity", kIdentity}, {"value", value}});
    ASSERT_EQ(sealed.state, ReplyRecord::State::resolved) << sealed.text;
    // The reply text is a JSON string that holds the ciphertext.
    const std::string text = nlohmann::json::parse(sealed.text).get<std::string>();

    ReplyRecord opened = call("open_customer_delivery", {{"identity", kIdentity}, {"ciphertext", text}});
    ASSERT_EQ(opened.state, ReplyRecord::State::resolved) << opened.text;
    // The object comes back with its members sorted and its numbers in the
    // program's forms.
    EXPECT_EQ(opened.text, R"({"a":{"b":true,"y":null},"z":[1,2.5,"é"]})");

    nlohmann::json other = kIdentity;
    other["executionSessionId"] = "33333333-3333-4333-8333-333333333334";
    // Nothing has been sealed for this identity yet, so no key exists for it.
    ReplyRecord missing = call("open_customer_delivery", {{"identity", other}, {"ciphertext", text}});
    EXPECT_EQ(missing.state, ReplyRecord::State::rejected);
    EXPECT_EQ(missing.text, "\"connector_delivery_key_missing\"");
    // Sealing an empty object for the other identity creates its key. The first ciphertext then
    // fails authentication under that key instead of being reported missing.
    ASSERT_EQ(call("seal_customer_delivery", {{"identity", other}, {"value", nlohmann::json::object()}}).state,
              ReplyRecord::State::resolved);
    ReplyRecord foreign = call("open_customer_delivery", {{"identity", other}, {"ciphertext", text}});
    EXPECT_EQ(foreign.text, "\"connector_delivery_authentication_failed\"");

    // A value that is an array rather than an object is refused.
    ReplyRecord array = call("seal_customer_delivery", {{"identity", kIdentity}, {"value", nlohmann::json::array()}});
    EXPECT_EQ(array.text, "\"connector_journal_invalid\"");
}

TEST(DeliveryCommands, UnreadableArgumentsNeverReachTheBody) {
    auto backend = std::make_unique<platform::MemoryCredentialBackend>();
    auto* store = backend.get();
    platform::install_credential_backend(std::move(backend));
    // The host's argument error names the key; the store is never reached.
    auto names_key = [](const ReplyRecord& reply, const std::string& key) {
        // The expected prefix comes from the host's own error text for the key, with an empty
        // detail, so the test follows that wording.
        const auto prefix =
            nlohmann::json::parse(host::argument_error_text("open_customer_delivery", key, "")).get<std::string>();
        const auto text = nlohmann::json::parse(reply.text);
        return reply.state == ReplyRecord::State::rejected && text.is_string() &&
               text.get<std::string>().starts_with(prefix);
    };
    // A missing ciphertext, a ciphertext of the wrong type, and a missing identity.
    EXPECT_TRUE(names_key(call("open_customer_delivery", {{"identity", kIdentity}}), "ciphertext"));
    EXPECT_TRUE(names_key(call("open_customer_delivery", {{"identity", kIdentity}, {"ciphertext", 5}}), "ciphertext"));
    EXPECT_TRUE(names_key(call("open_customer_delivery", {{"ciphertext", "x"}}), "identity"));
    EXPECT_TRUE(store->journal().empty());
}

}  // namespace
}  // namespace velmo
