/*
 * Fills the buffer from the kernel's getrandom, looping until partial reads add up to its size,
 * and falls back to OpenSSL only when the system call does not exist.
 */
#include "platform/os_random.h"

#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>
#include <climits>

namespace velmo::platform {

bool fill_os_random(std::span<std::uint8_t> out) noexcept {
    std::size_t filled = 0;
    while (filled < out.size()) {
        const ssize_t got = ::getrandom(out.data() + filled, out.size() - filled, 0);
        if (got > 0) {
            filled += static_cast<std::size_t>(got);
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == ENOSYS) {
            const std::size_t rest = out.size() - filled;
            // RAND_bytes takes an int length, so a remainder above INT_MAX is refused rather than
            // cut short.
            if (rest > static_cast<std::size_t>(INT_MAX)) return false;
            return RAND_bytes(out.data() + filled, static_cast<int>(rest)) == 1;
        }
        return false;
    }
    return true;
}

}  // namespace velmo::platform
