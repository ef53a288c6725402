/*
 * Each test gets a new in-memory credential backend, installed process-wide in SetUp. A non-owning
 * pointer to it is kept so tests can read entries through snapshots, plant raw bytes and lock the
 * store. utf16le builds the little-endian UTF-16 bytes that such planted text needs.
 */
#pragma once
// Fixture: a fresh in-memory credential store installed as the process-wide
// backend for each test.

#include "common/secret_bytes.h"
#include "platform/credential_backend.h"
#include "platform/memory_credential_backend.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace velmo::testing_support {

class MemoryStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto backend = std::make_unique<platform::MemoryCredentialBackend>();
        // The pointer must be taken before the move, since backend is empty afterwards; ownership
        // passes to the installed backend.
        store = backend.get();
        platform::install_credential_backend(std::move(backend));
    }

    // An absent entry and an empty one both give an empty vector; has tells them apart.
    std::vector<std::uint8_t> raw(const std::string& entry) const {
        auto snap = store->snapshot();
        auto it = snap.find(entry);
        return it == snap.end() ? std::vector<std::uint8_t>{} : it->second;
    }
    bool has(const std::string& entry) const { return store->snapshot().count(entry) == 1; }
    void put_text(const std::string& entry, std::string_view bytes) { store->put_raw(entry, byte_span(bytes)); }

    platform::MemoryCredentialBackend* store = nullptr;
};

inline std::string utf16le(std::u16string_view units) {
    std::string out;
    for (char16_t u : units) {
        // Low byte first: u'{' (0x007B) becomes the bytes 0x7B then 0x00.
        out += static_cast<char>(u & 0xFF);
        out += static_cast<char>(u >> 8);
    }
    return out;
}

}  // namespace velmo::testing_support
