#pragma once
// The operating system's random source, for keys, nonces and identifiers.

#include <cstdint>
#include <span>

namespace velmo::platform {

// Fills out with random bytes from the kernel (getrandom, waiting until the
// pool is initialised); OpenSSL's generator serves only where the kernel has
// no getrandom. False when neither can deliver; out is then unspecified.
bool fill_os_random(std::span<std::uint8_t> out) noexcept;

}  // namespace velmo::platform
