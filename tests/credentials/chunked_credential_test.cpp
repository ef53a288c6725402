/*
 * Tests the chunked credential store on the in-memory backend from MemoryStoreTest. A value is
 * written as chunks of at most 2048 bytes under slot a or b, plus a manifest under the
 * credential's own name giving slot, chunk count, byte length and SHA-256 digest. Writes alternate
 * slots and clear the other one, and reads check the chunks against the manifest. Fault rules fail
 * single backend operations to show that a failed write or delete leaves one whole value behind.
 */
#include "credentials/chunked_credential.h"

#include "common/sha256.h"
#include "memory_store.h"

#include <gtest/gtest.h>

namespace velmo::credentials {
namespace {

using platform::CredentialOperation;

constexpr const char* kName = "supabase-auth:sb-session";

// Reduces a status or result to "ok" or its error text so cases can compare error codes as
// strings.
std::string error_of(const Status& s) { return s ? "ok" : s.error().text(); }
template <typename T>
std::string error_of(const Result<T>& r) { return r ? "ok" : r.error().text(); }

std::string value_of(std::size_t n, char seed) {
    std::string v(n, ' ');
    // Builds a deterministic value of n bytes that varies with seed and position, stepping by 7
    // modulo 90 from '!'.
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<char>('!' + (seed + i * 7) % 90);
    return v;
}

class ChunkedCredentialTest : public testing_support::MemoryStoreTest {
protected:
    std::string get() {
        auto r = credential_get(kName);
        if (!r) return r.error().text();
        // Flattens the three read outcomes into one string: an error code, "<null>" when nothing
        // is stored, or the value itself.
        return *r ? std::string((*r)->view()) : "<null>";
    }
    std::vector<std::string> chunk_names(const std::string& slot) {
        std::vector<std::string> out;
        // Picks the entries of one slot by name prefix, in the order snapshot returns them.
        for (const auto& [name, _] : store->snapshot()) {
            if (name.starts_with(std::string(kName) + ":slot-" + slot + ":")) out.push_back(name);
        }
        return out;
    }
    void put_manifest(const std::string& text) { put_text(kName, text); }
};

TEST_F(ChunkedCredentialTest, ValuesAreCutIntoChunksOf2048Bytes) {
    const struct { std::size_t length; std::vector<std::size_t> chunks; } cases[] = {
        {1, {1}}, {2048, {2048}}, {2049, {2048, 1}}, {3000, {2048, 952}}, {65536, std::vector<std::size_t>(32, 2048)},
    };
    // Lengths split into full 2048-byte chunks plus a remainder: 3000 gives 2048 and 952, and
    // 65536 gives exactly 32 full chunks with no empty tail.
    for (const auto& c : cases) {
        // Deleting first empties the store, so every write in this loop lands in slot a.
        ASSERT_TRUE(credential_delete(kName));
        const std::string value = value_of(c.length, static_cast<char>(c.length));
        ASSERT_TRUE(credential_set(kName, value)) << c.length;
        const auto names = chunk_names("a");
        ASSERT_EQ(names.size(), c.chunks.size()) << c.length;
        for (std::size_t i = 0; i < names.size(); ++i) {
            EXPECT_EQ(names[i], chunk_entry_name(kName, "a", i));
            EXPECT_EQ(raw(names[i]).size(), c.chunks[i]);
        }
        EXPECT_EQ(get(), value);
    }
    // Chunk indexes are written as two digits, as in 03 and 31.
    EXPECT_EQ(chunk_entry_name(kName, "b", 3), std::string(kName) + ":slot-b:03");
    EXPECT_EQ(chunk_entry_name(kName, "a", 31), std::string(kName) + ":slot-a:31");
}

TEST_F(ChunkedCredentialTest, ManifestTextIsCompactWithFixedMemberOrder) {
    const std::string value = value_of(3000, 3);
    ASSERT_TRUE(credential_set(kName, value));
    const auto manifest = raw(kName);
    // The manifest is compared as exact text: no white space, members in this fixed order, digest
    // as sha256_hex writes it.
    EXPECT_EQ(std::string(manifest.begin(), manifest.end()),
              R"({"schema_version":"velmo-keyring-auth-v1","slot":"a","chunk_count":2,"byte_length":3000,"sha256":")" +
                  sha256_hex(value) + "\"}");
    const std::string one = "x";
    ASSERT_TRUE(credential_set(kName, one));
    const auto second = raw(kName);
    EXPECT_EQ(std::string(second.begin(), second.end()),
              R"({"schema_version":"velmo-keyring-auth-v1","slot":"b","chunk_count":1,"byte_length":1,"sha256":")" +
                  sha256_hex(one) + "\"}");
}

TEST_F(ChunkedCredentialTest, SuccessiveWritesAlternateSlotsAndClearTheOldOne) {
    const std::string expected_slots[] = {"a", "b", "a"};
    for (int i = 0; i < 3; ++i) {
        const std::string value = value_of(5000 - i * 2000, static_cast<char>(i));
        ASSERT_TRUE(credential_set(kName, value));
        const std::string slot = expected_slots[i];
        const std::string other = slot == "a" ? "b" : "a";
        EXPECT_FALSE(chunk_names(slot).empty()) << i;
        EXPECT_TRUE(chunk_names(other).empty()) << i;
        EXPECT_EQ(get(), value);
    }
    ASSERT_TRUE(credential_delete(kName));
    EXPECT_TRUE(store->snapshot().empty());
    EXPECT_EQ(get(), "<null>");
}

TEST_F(ChunkedCredentialTest, BrokenManifestsBlockReadsAndWritesUntilDeleted) {
    const std::string digest = sha256_hex(std::string(2048, 'x'));
    auto manifest = [&](std::string slot, std::string count, std::string length, std::string sha, std::string extra = "") {
        return R"({"schema_version":"velmo-keyring-auth-v1","slot":")" + slot + R"(","chunk_count":)" + count +
               R"(,"byte_length":)" + length + R"(,"sha256":")" + sha + "\"" + extra + "}";
    };
    std::string upper = digest;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // Each manifest breaks one rule while the rest are right: count not matching length, zero or
    // oversized values, upper-case digest, unknown slot, extra or repeated member, non-integer or
    // quoted count, trailing text, a byte-order mark, another schema, a non-object, or empty text.
    const std::string cases[] = {
        manifest("a", "2", "2048", digest),
        manifest("a", "0", "0", digest),
        manifest("a", "33", "65537", digest),
        manifest("a", "1", "2048", upper),
        manifest("c", "1", "2048", digest),
        manifest("a", "1", "2048", digest, R"(,"x":1)"),
        manifest("a", "1", "2048", digest, R"(,"slot":"a")"),
        manifest("a", "1.0", "2048", digest),
        manifest("a", "\"1\"", "2048", digest),
        manifest("a", "1", "2048", digest) + " x",
        "\xEF\xBB\xBF" + manifest("a", "1", "2048", digest),
        R"({"schema_version":"velmo-keyring-auth-v2","slot":"a","chunk_count":1,"byte_length":2048,"sha256":")" + digest + "\"}",
        "[]",
        "",
    };
    for (const auto& text : cases) {
        put_manifest(text);
        EXPECT_EQ(get(), "credential_store_invalid") << text;
        // A broken manifest blocks writes too, so a write never overwrites state it cannot read;
        // only a delete clears it.
        EXPECT_EQ(error_of(credential_set(kName, "new")), "credential_store_invalid") << text;
    }
    ASSERT_TRUE(credential_delete(kName));
    ASSERT_TRUE(credential_set(kName, "new"));
    EXPECT_EQ(get(), "new");

    // The reader takes members in any order, with JSON white space and escapes.
    const std::string value(2048, 'x');
    // Chunk b00 is placed by hand so the hand-written manifest below points at real data with the
    // matching digest.
    store->put_raw(chunk_entry_name(kName, "b", 0), byte_span(value));
    put_manifest(" {\"sha256\":\"" + digest + "\",\n\"byte_length\":2048,\"chunk_count\":1,\"\\u0073lot\":\"b\","
                 "\"schema_version\":\"velmo-keyring-auth-v1\"}\t");
    EXPECT_EQ(get(), value);
}

TEST_F(ChunkedCredentialTest, MissingOrAlteredChunksAreInvalidNotAbsent) {
    const std::string value = value_of(5000, 1);
    ASSERT_TRUE(credential_set(kName, value));
    // Keeps the original bytes of chunk 2 so each change below can be undone.
    const auto chunk2 = raw(chunk_entry_name(kName, "a", 2));

    store->remove(chunk_entry_name(kName, "a", 2));
    // The manifest's digest and length catch each change to chunk 2: removal, one flipped bit and
    // one extra byte.
    EXPECT_EQ(get(), "credential_store_invalid");

    auto altered = chunk2;
    altered[0] ^= 1;
    store->put_raw(chunk_entry_name(kName, "a", 2), altered);
    EXPECT_EQ(get(), "credential_store_invalid");

    altered = chunk2;
    altered.push_back('z');
    store->put_raw(chunk_entry_name(kName, "a", 2), altered);
    EXPECT_EQ(get(), "credential_store_invalid");

    store->put_raw(chunk_entry_name(kName, "a", 2), chunk2);
    EXPECT_EQ(get(), value);

    // A failed read of a chunk counts as invalid data, while a failed read of the manifest itself
    // reports the store as unavailable.
    store->set_fault([](CredentialOperation op, std::string_view name) {
        return op == CredentialOperation::read && name.ends_with(":slot-a:01");
    });
    EXPECT_EQ(get(), "credential_store_invalid");
    store->set_fault([](CredentialOperation op, std::string_view name) {
        return op == CredentialOperation::read && name == kName;
    });
    EXPECT_EQ(get(), "credential_store_unavailable");
}

TEST_F(ChunkedCredentialTest, LeftoversWithoutManifestReadAsNothingAndAreClearedByTheNextWrite) {
    // Chunks at slot a 00 and 31 with no manifest above them are ignored by reads.
    store->put_raw(chunk_entry_name(kName, "a", 0), byte_span("stale"));
    store->put_raw(chunk_entry_name(kName, "a", 31), byte_span("stale"));
    EXPECT_EQ(get(), "<null>");
    ASSERT_TRUE(credential_set(kName, "fresh"));
    // The write clears every stale chunk of its slot, index 31 included, leaving only its own
    // single chunk.
    EXPECT_EQ(chunk_names("a"), std::vector<std::string>{chunk_entry_name(kName, "a", 0)});
    EXPECT_EQ(get(), "fresh");
    // A stored value that is not UTF-8 is refused on reading.
    auto lock = lock_credential_store();
    ASSERT_TRUE(lock);
    const std::uint8_t bad[] = {0x61, 0xFF};
    // write_chunked_credential takes raw bytes under an explicitly held lock and stores 0x61 0xFF
    // as given.
    ASSERT_TRUE(write_chunked_credential(*lock, kName, bad));
    lock = fail(error_credential_store_unavailable());  // release before the command locks
    EXPECT_EQ(get(), "credential_store_invalid");
}

// Every failure along a write leaves the old value readable (or, after the
// commit, the new one), and never a mixture.
TEST_F(ChunkedCredentialTest, FailuresDuringAWriteKeepOneWholeValue) {
    const std::string old_value = value_of(7000, 5);
    const std::string new_value = value_of(3000, 9);
    struct Case {
        const char* what;
        platform::MemoryCredentialBackend::FaultRule fault;
        std::string code;
        bool new_committed;
    };
    // Builds a fault rule that fails one kind of operation on any entry whose name ends with
    // suffix.
    auto on = [](CredentialOperation op, std::string suffix) {
        return [op, suffix](CredentialOperation o, std::string_view name) { return o == op && name.ends_with(suffix); };
    };
    // The 7000-byte old value fills slot a chunks 00 to 03 and the 3000-byte new value goes to
    // slot b chunks 00 and 01; every failure up to the manifest write leaves the old value, and
    // only the failure while clearing the old slot comes after the new manifest is committed.
    const Case cases[] = {
        {"clearing the new slot", on(CredentialOperation::remove, ":slot-b:17"), "credential_store_unavailable", false},
        {"writing chunk 0", on(CredentialOperation::write, ":slot-b:00"), "credential_store_unavailable", false},
        {"writing chunk 1", on(CredentialOperation::write, ":slot-b:01"), "credential_store_unavailable", false},
        {"reading back", on(CredentialOperation::read, ":slot-b:01"), "credential_store_invalid", false},
        {"writing the manifest", on(CredentialOperation::write, "sb-session"), "credential_store_unavailable", false},
        {"clearing the old slot", on(CredentialOperation::remove, ":slot-a:03"), "credential_store_unavailable", true},
    };
    for (const auto& c : cases) {
        store->clear_fault();
        ASSERT_TRUE(credential_delete(kName));
        ASSERT_TRUE(credential_set(kName, old_value));
        store->set_fault(c.fault);
        EXPECT_EQ(error_of(credential_set(kName, new_value)), c.code) << c.what;
        store->clear_fault();
        EXPECT_EQ(get(), c.new_committed ? new_value : old_value) << c.what;
        if (!c.new_committed && std::string(c.what) != "clearing the new slot") {
            EXPECT_TRUE(chunk_names("b").empty()) << c.what;  // this write's chunks were removed
        }
        // The next write goes through and leaves one slot.
        ASSERT_TRUE(credential_set(kName, "after")) << c.what;
        EXPECT_EQ(get(), "after");
        // Two entries are one manifest plus the single chunk of "after", so no leftover chunk from
        // either slot survives.
        EXPECT_EQ(store->snapshot().size(), 2u) << c.what;
    }
}

TEST_F(ChunkedCredentialTest, DeleteTriesEveryStepAndCanBeRepeated) {
    ASSERT_TRUE(credential_set(kName, value_of(4000, 2)));
    store->set_fault([](CredentialOperation op, std::string_view name) {
        return op == CredentialOperation::remove && name == kName;
    });
    EXPECT_EQ(error_of(credential_delete(kName)), "credential_store_unavailable");
    EXPECT_TRUE(chunk_names("a").empty());  // the slots were still cleared
    // With the chunks gone but the manifest kept, the read is invalid rather than empty; a
    // repeated delete then succeeds and leaves nothing.
    EXPECT_EQ(get(), "credential_store_invalid");
    store->clear_fault();
    ASSERT_TRUE(credential_delete(kName));
    EXPECT_EQ(get(), "<null>");
    EXPECT_TRUE(store->snapshot().empty());
}

}  // namespace
}  // namespace velmo::credentials
