/*
 * Fills a buffer from getrandom, retrying after signal interrupts and short reads until it is
 * full; any other error gives false.
 */
#include "customer_journal/journal_random.h"

#include <sys/random.h>

#include <cerrno>

namespace velmo {

bool journal_random_bytes(std::span<std::uint8_t> out) {
    std::size_t used = 0;
    while (used < out.size()) {
        // Flags 0 reads the urandom source, which blocks only until it is first seeded.
        const ssize_t n = ::getrandom(out.data() + used, out.size() - used, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        used += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace velmo
