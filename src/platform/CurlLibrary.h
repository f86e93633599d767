#pragma once

#include <curl/curl.h>

namespace kelpa {

// The libcurl functions the download session calls, resolved when the first session is made rather
// than when the program starts: libcurl brings a TLS library, LDAP, Kerberos and more of its own,
// whose loading and initialisation would otherwise delay the first frame of the window by about as
// long as everything else the program does before it. Calls through these pointers skip libcurl's
// compile-time option checks, so each option is passed with the type libcurl documents for it.
struct CurlLibrary {
    decltype(&curl_global_init) global_init;
    decltype(&curl_multi_init) multi_init;
    decltype(&curl_multi_cleanup) multi_cleanup;
    decltype(&curl_multi_wakeup) multi_wakeup;
    decltype(&curl_multi_perform) multi_perform;
    decltype(&curl_multi_poll) multi_poll;
    decltype(&curl_multi_timeout) multi_timeout;
    decltype(&curl_multi_info_read) multi_info_read;
    decltype(&curl_multi_add_handle) multi_add_handle;
    decltype(&curl_multi_remove_handle) multi_remove_handle;
    decltype(&curl_easy_init) easy_init;
    decltype(&curl_easy_cleanup) easy_cleanup;
    decltype(&curl_easy_setopt) easy_setopt;
    decltype(&curl_easy_getinfo) easy_getinfo;
    decltype(&curl_slist_append) slist_append;
    decltype(&curl_slist_free_all) slist_free_all;
};

// libcurl, loaded and globally initialised once per process on first use (any thread); null when it
// cannot be loaded.
const CurlLibrary* curlLibrary();

}  // namespace kelpa
