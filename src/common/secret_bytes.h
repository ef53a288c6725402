#pragma once
// Buffers for secrets: their memory is wiped (OPENSSL_cleanse) whenever it is
// given back, so a key, a stored credential or a decrypted payload does not
// outlive the operation that needed it. A vector never keeps bytes inline, so
// every copy the container makes goes through the wiping allocator.

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmo {

template <typename T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() noexcept = default;
    template <typename U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        OPENSSL_cleanse(p, n * sizeof(T));
        std::allocator<T>{}.deallocate(p, n);
    }
    template <typename U>
    friend bool operator==(const WipingAllocator&, const WipingAllocator<U>&) noexcept { return true; }
};

using SecretBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

inline SecretBytes secret_bytes(std::span<const std::uint8_t> bytes) { return SecretBytes(bytes.begin(), bytes.end()); }
inline SecretBytes secret_bytes(std::string_view text) { return SecretBytes(text.begin(), text.end()); }

inline std::span<const std::uint8_t> byte_span(std::string_view text) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string_view text_view(std::span<const std::uint8_t> bytes) noexcept {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A UTF-8 text that is a secret (the OpenAI key, a stored session value).
class SecretText {
public:
    SecretText() = default;
    explicit SecretText(std::string_view text) : bytes_(text.begin(), text.end()) {}
    explicit SecretText(SecretBytes bytes) noexcept : bytes_(std::move(bytes)) {}
    std::string_view view() const noexcept { return text_view(bytes_); }
    std::size_t size() const noexcept { return bytes_.size(); }
    bool empty() const noexcept { return bytes_.empty(); }
    friend bool operator==(const SecretText& a, std::string_view b) noexcept { return a.view() == b; }

private:
    SecretBytes bytes_;
};

// Wipes an ordinary buffer that held a secret (decoded base64, for instance).
template <typename Container>
void wipe(Container& c) noexcept {
    if (!c.empty()) OPENSSL_cleanse(c.data(), c.size() * sizeof(c[0]));
}

}  // namespace velmo
