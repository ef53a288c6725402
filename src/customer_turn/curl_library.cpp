#include "customer_turn/curl_library.h"

#include <dlfcn.h>

#include <memory>
#include <mutex>

namespace velmo {
namespace {

template <typename Function>
bool find(void* handle, const char* name, Function& out) {
    out = reinterpret_cast<Function>(::dlsym(handle, name));
    return out != nullptr;
}

}  // namespace

const CurlLibrary* open_curl_library(const char* file) {
    // Local: its symbols stay out of the global lookup scope, and the
    // library stays loaded for the life of the process (handles refer to it).
    void* handle = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return nullptr;
    auto library = std::make_unique<CurlLibrary>();
    const bool complete = find(handle, "curl_global_init", library->global_init) &&
                          find(handle, "curl_easy_init", library->easy_init) &&
                          find(handle, "curl_easy_setopt", library->easy_setopt) &&
                          find(handle, "curl_easy_perform", library->easy_perform) &&
                          find(handle, "curl_easy_cleanup", library->easy_cleanup) &&
                          find(handle, "curl_slist_append", library->slist_append) &&
                          find(handle, "curl_slist_free_all", library->slist_free_all);
    if (!complete) {
        ::dlclose(handle);
        return nullptr;
    }
    return library.release();
}

const CurlLibrary* curl_library() {
    static std::once_flag once;
    static const CurlLibrary* library = nullptr;
    std::call_once(once, [] {
        // The soname of libcurl's current ABI (libcurl4 and its TLS flavours).
        const CurlLibrary* opened = open_curl_library("libcurl.so.4");
        if (opened != nullptr && opened->global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK) library = opened;
    });
    return library;
}

}  // namespace velmo
