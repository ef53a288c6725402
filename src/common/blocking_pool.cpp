#include "common/blocking_pool.h"

namespace velmo {

asio::thread_pool& blocking_pool() {
    // Turn and connector work is gated to two calls at a time, plus the
    // occasional exclusive operation; a few threads are plenty.
    static auto* const pool = new asio::thread_pool(4);
    return *pool;
}

}  // namespace velmo
