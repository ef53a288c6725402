#pragma once
// libcurl, opened when the first provider call needs it rather than when the
// program starts. Linked in, it and the libraries it brings are loaded and
// relocated before main on every start, on the window's way to its first
// frame, although most sessions make their first provider call much later
// (if at all).

#include <curl/curl.h>

namespace velmo {

struct CurlLibrary {
    CURLcode (*global_init)(long flags) = nullptr;
    CURL* (*easy_init)() = nullptr;
    CURLcode (*easy_setopt)(CURL* handle, CURLoption option, ...) = nullptr;
    CURLcode (*easy_perform)(CURL* handle) = nullptr;
    void (*easy_cleanup)(CURL* handle) = nullptr;
    curl_slist* (*slist_append)(curl_slist* list, const char* line) = nullptr;
    void (*slist_free_all)(curl_slist* list) = nullptr;
};

// The library in file (a shared-object name or path) with every entry point
// this program uses, opened now; nullptr when it cannot be opened or lacks
// one of them. Not initialised: see curl_library().
const CurlLibrary* open_curl_library(const char* file);

// The system's libcurl, opened and globally initialised once (thread-safe);
// nullptr when it is not available, which callers report as an unavailable
// transport.
const CurlLibrary* curl_library();

}  // namespace velmo
