#include "common/unique_fd.h"

#include <unistd.h>

namespace velmo {

void UniqueFd::reset(int fd) noexcept {
    const int old = std::exchange(fd_, fd);
    // close() releases the descriptor even when it reports EINTR on Linux, so
    // it is never retried.
    if (old >= 0) ::close(old);
}

}  // namespace velmo
