#pragma once
// libcurl, opened on first use rather than linked: only outward calls and the local API's client
// need it, and a linked one would load its TLS, LDAP, SSH, Kerberos and IDN libraries at every
// start of the program. The members drop the "curl_" prefix: curl.h makes two of those names macros.
#include <curl/curl.h>

#include <string>

namespace nuvrel::outward {

struct CurlLibrary {
    std::string problem;  // why it could not be opened; empty when it was
    decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&::curl_easy_init) easy_init = nullptr;
    decltype(&::curl_easy_perform) easy_perform = nullptr;
    decltype(&::curl_easy_reset) easy_reset = nullptr;
    decltype(&::curl_easy_setopt) easy_setopt = nullptr;
    decltype(&::curl_easy_strerror) easy_strerror = nullptr;
    decltype(&::curl_free) free = nullptr;
    decltype(&::curl_slist_append) slist_append = nullptr;
    decltype(&::curl_slist_free_all) slist_free_all = nullptr;
    decltype(&::curl_url) url = nullptr;
    decltype(&::curl_url_cleanup) url_cleanup = nullptr;
    decltype(&::curl_url_get) url_get = nullptr;
    decltype(&::curl_url_set) url_set = nullptr;
};

// The library, opened once (its global set-up done) and kept for the life of the process. Its
// functions may be called only when `problem` is empty.
const CurlLibrary& curl_library();

}  // namespace nuvrel::outward
