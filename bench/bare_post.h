#pragma once
// The baseline of the provider-call rows: one POST of the same body to the
// same loopback peer through libcurl with nothing of ours around it (one
// handle, the body and the given headers), the reply read and dropped.

#include "customer_turn/provider_http.h"

#include <curl/curl.h>

#include <initializer_list>
#include <string>

namespace velmo::bench {

inline std::size_t discard_reply(char*, std::size_t size, std::size_t count, void*) { return size * count; }

inline bool bare_post(const std::string& url, const ProviderEndpoint& endpoint, const std::string& body,
                      std::initializer_list<const char*> header_lines) {
    CURL* curl = curl_easy_init();
    curl_slist* headers = nullptr;
    for (const char* line : header_lines) headers = curl_slist_append(headers, line);
    curl_slist* connect_to = curl_slist_append(nullptr, endpoint.connect_to.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, endpoint.ca_file.c_str());
    curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect_to);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &discard_reply);
    const CURLcode rc = curl_easy_perform(curl);
    curl_slist_free_all(headers);
    curl_slist_free_all(connect_to);
    curl_easy_cleanup(curl);
    return rc == CURLE_OK;
}

}  // namespace velmo::bench
