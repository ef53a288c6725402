// The provider transport opens libcurl on first use instead of linking it.
#include <gtest/gtest.h>

#include "customer_turn/curl_library.h"

namespace velmo {
namespace {

TEST(CurlLibrary, OpensTheSystemLibraryWithEveryEntryPointOnce) {
    const CurlLibrary* library = curl_library();
    ASSERT_NE(library, nullptr);
    EXPECT_EQ(curl_library(), library) << "opened again";
    EXPECT_NE(library->global_init, nullptr);
    EXPECT_NE(library->easy_setopt, nullptr);
    EXPECT_NE(library->slist_free_all, nullptr);
    // The entry points are libcurl's own: a handle made through them takes
    // options and goes away again.
    CURL* handle = library->easy_init();
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(library->easy_setopt(handle, CURLOPT_NOSIGNAL, 1L), CURLE_OK);
    EXPECT_EQ(library->easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https"), CURLE_OK);
    library->easy_cleanup(handle);
    curl_slist* list = library->slist_append(nullptr, "Expect:");
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list->data, "Expect:");
    library->slist_free_all(list);
}

TEST(CurlLibrary, AMissingOrForeignLibraryIsNotTakenForIt) {
    EXPECT_EQ(open_curl_library("libvelmo-no-such-library.so.4"), nullptr);
    // Loads, but has none of libcurl's entry points.
    EXPECT_EQ(open_curl_library("libz.so.1"), nullptr);
}

}  // namespace
}  // namespace velmo
