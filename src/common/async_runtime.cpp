#include "common/async_runtime.h"

#include <thread>

namespace velmo {

asio::thread_pool& async_runtime() {
    // Deliberately leaked: workers must outlive every static destructor.
    static asio::thread_pool* pool = [] {
        const unsigned processors = std::thread::hardware_concurrency();
        return new asio::thread_pool(processors == 0 ? 1 : processors);
    }();
    return *pool;
}

}  // namespace velmo
