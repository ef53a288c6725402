/*
 * Fills a buffer from getrandom. The loop goes on after short reads and retries on EINTR, and any
 * other error returns false with the buffer possibly partly filled.
 */
#include "credentials/os_random.h"

#include <sys/random.h>

#include <cerrno>

namespace velmo::credentials {

bool fill_os_random(std::span<std::uint8_t> out) noexcept {
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace velmo::credentials
