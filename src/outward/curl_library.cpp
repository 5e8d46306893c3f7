/*
 * Looks up libcurl functions by name at run time and keeps them in one table. The table is built
 * inside a function-local static, so threads that arrive together on the first call wait for a
 * single set-up.
 */
#include "outward/curl_library.hpp"

#include "platform/opened_library.hpp"

namespace nuvrel::outward {

const CurlLibrary& curl_library() {
    static const CurlLibrary lib = [] {
        CurlLibrary l;
        platform::OpenedLibrary so("libcurl.so.4");
        // Kept out of the table because it is called once, here, and has no use for callers
        // afterwards.
        decltype(&::curl_global_init) global_init = nullptr;
        so.bind(global_init, "curl_global_init");
        so.bind(l.easy_cleanup, "curl_easy_cleanup");
        so.bind(l.easy_getinfo, "curl_easy_getinfo");
        so.bind(l.easy_init, "curl_easy_init");
        so.bind(l.easy_perform, "curl_easy_perform");
        so.bind(l.easy_reset, "curl_easy_reset");
        so.bind(l.easy_setopt, "curl_easy_setopt");
        so.bind(l.easy_strerror, "curl_easy_strerror");
        so.bind(l.free, "curl_free");
        so.bind(l.slist_append, "curl_slist_append");
        so.bind(l.slist_free_all, "curl_slist_free_all");
        so.bind(l.url, "curl_url");
        so.bind(l.url_cleanup, "curl_url_cleanup");
        so.bind(l.url_get, "curl_url_get");
        so.bind(l.url_set, "curl_url_set");
        l.problem = so.problem();
        // Before any other call, and once: it is not safe beside other threads' use of the library.
        if (l.problem.empty()) global_init(CURL_GLOBAL_DEFAULT);
        return l;
    }();
    return lib;
}

}  // namespace nuvrel::outward
