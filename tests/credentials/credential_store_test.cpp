/*
 * Tests the credential layer beneath the dispatcher: how credential names map to keyring entry
 * names, how text is stored as UTF-16LE, which policy code each command gives, and how the store
 * lock behaves. Most tests use the MemoryStoreTest fixture, whose `store` is the installed
 * in-memory backend. They write through the credential functions and inspect or plant raw entries
 * with raw, has and put_text, or lock the store to force failures. Lock poisoning runs in child
 * processes because it cannot be undone, and the last test holds a bare in-memory backend to the
 * shared conformance checks.
 */
#include "credentials/credential_store.h"

#include "memory_store.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace velmo::credentials {
namespace {

using testing_support::MemoryStoreTest;
using testing_support::utf16le;

// Turns a status or result into "ok" or its error text, so every case compares one string.
std::string error_of(const Status& s) { return s ? "ok" : s.error().text(); }
template <typename T>
std::string error_of(const Result<T>& r) { return r ? "ok" : r.error().text(); }

TEST(CredentialEntryName, FollowsTheNamePolicy) {
    const std::string suffix200(200, 'a');
    // The fixed name maps to a different entry name, while prefixed names map to themselves. A
    // 200-character suffix passes and 201 fails; letters of both cases, digits, '.', '_' and '-'
    // pass, while space, '/', ':' and non-ASCII bytes fail. Matching is exact and case-sensitive,
    // and the entry name itself is not accepted as a credential name.
    const struct { std::string name; std::string expected; } cases[] = {
        {"openai-api-key", "velmo.openai_api_key"},
        {"supabase-auth:sb-abc.def_GHI-0", "supabase-auth:sb-abc.def_GHI-0"},
        {"supabase-auth:" + suffix200, "supabase-auth:" + suffix200},
        {"supabase-auth:" + suffix200 + "a", "credential_name_forbidden"},
        {"supabase-auth:", "credential_name_forbidden"},
        {"supabase-auth:a b", "credential_name_forbidden"},
        {"supabase-auth:a/b", "credential_name_forbidden"},
        {"supabase-auth:a:b", "credential_name_forbidden"},
        {"supabase-auth:caf\xC3\xA9", "credential_name_forbidden"},
        {"OpenAI-api-key", "credential_name_forbidden"},
        {"openai-api-key ", "credential_name_forbidden"},
        {"velmo.openai_api_key", "credential_name_forbidden"},
        {"Supabase-auth:x", "credential_name_forbidden"},
        {"foo", "credential_name_forbidden"},
        {"", "credential_name_forbidden"},
    };
    for (const auto& c : cases) {
        auto entry = credential_entry_name(c.name);
        // Success gives the entry name and failure its error text, so one expected column covers
        // both.
        EXPECT_EQ(entry ? *entry : entry.error().text(), c.expected) << c.name;
    }
}

TEST(CredentialText, EncodesUtf16LittleEndianWithoutTerminator) {
    auto blob = encode_utf16le("a\xC3\xA9\xF0\x9F\x98\x80");  // a, e-acute, U+1F600
    ASSERT_TRUE(blob);
    // a, e-acute and the surrogate pair for U+1F600 give 1 + 1 + 2 code units, which is 8 bytes
    // with no terminating zero unit.
    EXPECT_EQ(std::string(text_view(*blob)), utf16le(u"a\u00e9\U0001F600"));
    auto back = decode_utf16le(*blob);
    ASSERT_TRUE(back);
    // Decoding returns the same UTF-8 bytes, so the round trip loses nothing.
    EXPECT_EQ(text_view(*back), "a\xC3\xA9\xF0\x9F\x98\x80");

    const std::string broken[] = {
        std::string("a\0b", 3),                 // odd length
        utf16le(u"x") + std::string("\x00\xD8", 2),  // lone high surrogate at the end
        std::string("\x00\xDC\x41\x00", 4),     // lone low surrogate
        std::string("\x00\xD8\x41\x00", 4),     // high surrogate followed by a non-surrogate
    };
    // Each malformed input must fail outright rather than decode partially.
    for (const auto& b : broken) EXPECT_FALSE(decode_utf16le(byte_span(b))) << b.size();
}

class CredentialCommandsTest : public MemoryStoreTest {};

TEST_F(CredentialCommandsTest, CommandsAnswerWithThePolicyCodes) {
    const std::string key512(512, 'k');
    struct Case { const char* what; std::string code; };
    // The array is filled in order, and expected[i] pairs with cases[i]. The get command answers
    // credential_read_forbidden for the fixed name and for "supa", but credential_name_forbidden
    // for the prefix with an empty suffix. The set command reports "foo" as a bad name even with
    // an empty value, yet for a prefixed name with a bad suffix an empty value is reported first.
    // 513 characters, an empty value, an embedded NUL and 65,537 bytes under the prefix are all
    // refused values.
    const Case cases[] = {
        {"get openai", error_of(credential_get("openai-api-key"))},
        {"get empty suffix", error_of(credential_get("supabase-auth:"))},
        {"get short", error_of(credential_get("supa"))},
        {"set foo", error_of(credential_set("foo", "v"))},
        {"set foo empty", error_of(credential_set("foo", ""))},
        {"set openai 513", error_of(credential_set("openai-api-key", key512 + "k"))},
        {"set openai empty", error_of(credential_set("openai-api-key", ""))},
        {"set openai nul", error_of(credential_set("openai-api-key", std::string("a\0b", 3)))},
        {"set auth space empty", error_of(credential_set("supabase-auth:a b", ""))},
        {"set auth space", error_of(credential_set("supabase-auth:a b", "v"))},
        {"set auth 65537", error_of(credential_set("supabase-auth:x", std::string(65537, 'v')))},
        {"delete foo", error_of(credential_delete("foo"))},
        {"delete empty suffix", error_of(credential_delete("supabase-auth:"))},
        {"read foo", error_of(read_credential("foo"))},
    };
    const char* expected[] = {
        "credential_read_forbidden", "credential_name_forbidden", "credential_read_forbidden",
        "credential_name_forbidden", "credential_name_forbidden", "credential_value_invalid",
        "credential_value_invalid", "credential_value_invalid", "credential_value_invalid",
        "credential_name_forbidden", "credential_value_invalid", "credential_name_forbidden",
        "credential_name_forbidden", "credential_name_forbidden",
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].code, expected[i]) << cases[i].what;
    // No refused call wrote anything.
    EXPECT_TRUE(store->snapshot().empty());
}

TEST_F(CredentialCommandsTest, OpenAiKeyIsStoredAsUtf16TextAndNeverReadBack) {
    const std::string key512(512, 'k');
    // A 512-character key is accepted, and the next set replaces it.
    ASSERT_TRUE(credential_set("openai-api-key", key512));
    ASSERT_TRUE(credential_set("openai-api-key", "  sk-\xC3\xA9 "));
    const auto blob = raw("velmo.openai_api_key");
    EXPECT_EQ(std::string(blob.begin(), blob.end()), utf16le(u"  sk-\u00e9 "));
    // Only one entry exists after two sets of the same name.
    EXPECT_EQ(store->snapshot().size(), 1u);
    // The get command refuses this name even though a value is stored; only read_credential and
    // read_openai_api_key return it.
    EXPECT_EQ(error_of(credential_get("openai-api-key")), "credential_read_forbidden");
    auto read = read_credential("openai-api-key");
    // The read yields a result wrapping an optional, and both layers must be set.
    ASSERT_TRUE(read && *read);
    EXPECT_EQ(**read, "  sk-\xC3\xA9 ");  // stored byte for byte, spaces kept
    EXPECT_TRUE(read_openai_api_key());

    ASSERT_TRUE(credential_delete("openai-api-key"));
    EXPECT_FALSE(has("velmo.openai_api_key"));
    // After deletion, the missing key is reported as connector_credential_missing, not as a store
    // failure.
    EXPECT_EQ(error_of(read_openai_api_key()), "connector_credential_missing");
    EXPECT_TRUE(credential_delete("openai-api-key"));  // nothing stored: still success
}

TEST_F(CredentialCommandsTest, BlankOpenAiKeysCountAsMissing) {
    // Each blank text made of Unicode White_Space characters, and the empty text, counts as a
    // missing key. put_text overwrites the same entry on each pass.
    const std::u16string blanks[] = {u"   ", u"\t\n\v\f\r", u"\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000\u0085", u""};
    for (const auto& blank : blanks) {
        put_text("velmo.openai_api_key", utf16le(blank));
        EXPECT_EQ(error_of(read_openai_api_key()), "connector_credential_missing") << blank.size();
    }
    // Not White_Space: zero-width space and the byte-order mark.
    for (const auto& not_blank : {std::u16string(u"\u200b"), std::u16string(u"\ufeff")}) {
        put_text("velmo.openai_api_key", utf16le(not_blank));
        EXPECT_TRUE(read_openai_api_key());
    }
}

TEST_F(CredentialCommandsTest, BrokenStoredTextIsAStoreFailure) {
    // Three bytes is an odd length and cannot be UTF-16, so the read reports a store failure
    // rather than a missing or forbidden name.
    put_text("velmo.openai_api_key", std::string("abc", 3));
    EXPECT_EQ(error_of(read_credential("openai-api-key")), "credential_store_unavailable");
    // A lone high surrogate gives the same store failure through read_openai_api_key.
    put_text("velmo.openai_api_key", std::string("\x00\xD8", 2));
    EXPECT_EQ(error_of(read_openai_api_key()), "credential_store_unavailable");
}

TEST_F(CredentialCommandsTest, AnUnusableStoreIsNeverReportedAsAbsent) {
    ASSERT_TRUE(credential_set("openai-api-key", "sk-1"));
    ASSERT_TRUE(credential_set("supabase-auth:s", "session"));
    const auto before = store->snapshot();
    // While locked, every call that reaches the store fails. This includes a get of an absent
    // name, which an unlocked store would answer with null.
    store->set_locked(true);
    EXPECT_EQ(error_of(credential_get("supabase-auth:s")), "credential_store_unavailable");
    EXPECT_EQ(error_of(credential_get("supabase-auth:other")), "credential_store_unavailable");
    EXPECT_EQ(error_of(credential_set("supabase-auth:s", "new")), "credential_store_unavailable");
    EXPECT_EQ(error_of(credential_set("openai-api-key", "sk-2")), "credential_store_unavailable");
    EXPECT_EQ(error_of(credential_delete("supabase-auth:s")), "credential_store_unavailable");
    EXPECT_EQ(error_of(read_openai_api_key()), "credential_store_unavailable");
    // Argument checks still come first.
    EXPECT_EQ(error_of(credential_set("openai-api-key", "")), "credential_value_invalid");
    store->set_locked(false);
    // Equal snapshots show that nothing was written or deleted while the store was locked.
    EXPECT_EQ(store->snapshot(), before);
}

TEST_F(CredentialCommandsTest, EntriesFollowTheStoreLimits) {
    // The guard is held throughout, and entry reads, writes and removes take it as an argument.
    auto lock = lock_credential_store();
    ASSERT_TRUE(lock);
    const std::string longest(513, 'n');
    // A 513-character entry name is accepted, while 514 characters or none are refused. Entry
    // limits surface as credential_store_unavailable, not as policy codes.
    EXPECT_TRUE(open_keyring_entry(longest));
    EXPECT_EQ(error_of(open_keyring_entry(longest + "n")), "credential_store_unavailable");
    EXPECT_EQ(error_of(open_keyring_entry("")), "credential_store_unavailable");
    auto entry = open_keyring_entry("limit-test");
    ASSERT_TRUE(entry);
    // 2,560 bytes is the largest value accepted, and one byte more is refused.
    EXPECT_TRUE(entry->write_bytes(*lock, std::vector<std::uint8_t>(2560, 1)));
    EXPECT_EQ(error_of(entry->write_bytes(*lock, std::vector<std::uint8_t>(2561, 2))), "credential_store_unavailable");
    auto read = entry->read_bytes(*lock);
    ASSERT_TRUE(read && *read);
    EXPECT_EQ((*read)->size(), 2560u);  // the refused write kept the old value
    EXPECT_EQ((*read)->at(0), 1);
    // remove reports whether an entry existed: true the first time, false once it is gone.
    EXPECT_EQ(entry->remove(*lock), Result<bool>(true));
    EXPECT_EQ(entry->remove(*lock), Result<bool>(false));
    // Deleting an absent entry still succeeds.
    EXPECT_TRUE(delete_keyring_entry(*lock, "limit-test"));
}

// The lock is process-wide and poisoning is final, so each case runs in a
// child process of its own.
TEST(CredentialStoreLockDeathTest, AnAbnormalEndPoisonsTheLockForGood) {
    // The threadsafe style starts the child by re-running the test program, so the child starts
    // without the parent's lock state.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child exits 0 only if every check holds, and the empty pattern accepts any output. In
    // the checks, read_credential("foo") reports credential_store_unavailable, although an
    // unpoisoned store answers credential_name_forbidden for it, so read_credential takes the lock
    // before checking the name. The two further lock attempts show the poison persists.
    EXPECT_EXIT(
        {
            platform::install_credential_backend(std::make_unique<platform::MemoryCredentialBackend>());
            bool first = lock_credential_store().has_value();
            try {
                // This guard is destroyed while the exception unwinds, which is the abnormal end
                // that poisons the lock. The first lock above was released normally.
                auto held = lock_credential_store();
                if (held) throw std::runtime_error("holder failed");
            } catch (const std::exception&) {
            }
            // Argument checks still run before the lock; store work does not.
            const bool ok = first && credential_get("supabase-auth:x").error() == "credential_store_unavailable" &&
                            credential_set("foo", "v").error() == "credential_name_forbidden" &&
                            read_credential("foo").error() == "credential_store_unavailable" &&
                            !lock_credential_store().has_value() && !lock_credential_store().has_value();
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(CredentialStoreLockDeathTest, AnOrdinaryReleaseKeepsTheLockUsable) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            bool ok = true;
            for (int i = 0; i < 3; ++i) {
                // Each pass takes the lock anew, which works only if the previous pass's guard
                // released it when destroyed.
                auto held = lock_credential_store();
                ok = ok && held.has_value();
                auto moved = std::move(*held);  // the moved-from guard releases nothing
            }
            try {
                throw std::runtime_error("unrelated");
            } catch (const std::exception&) {
                // An exception in flight that began before the lock was taken
                // does not poison it.
                auto held = lock_credential_store();
                ok = ok && held.has_value();
            }
            std::exit(ok && lock_credential_store().has_value() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velmo::credentials

#include "backend_conformance.h"

namespace velmo::credentials {
namespace {

TEST(MemoryCredentialBackend, MeetsTheBackendContract) {
    platform::MemoryCredentialBackend backend;
    testing_support::expect_backend_conformance(backend);
    // After the conformance checks, a locked backend must fail read, write and remove.
    backend.set_locked(true);
    EXPECT_FALSE(backend.read("x"));
    EXPECT_FALSE(backend.write("x", std::vector<std::uint8_t>{1}));
    EXPECT_FALSE(backend.remove("x"));
}

}  // namespace
}  // namespace velmo::credentials
