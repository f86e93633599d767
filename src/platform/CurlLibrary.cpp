#include "platform/CurlLibrary.h"

#include "platform/LibraryFunction.h"

#include <optional>

namespace kelpa {
namespace {

std::optional<CurlLibrary> load() {
    // The library stays loaded for the life of the process.
    void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!library) return std::nullopt;
    CurlLibrary c{};
    const bool complete = resolveFunction(library, "curl_global_init", c.global_init) &&
                          resolveFunction(library, "curl_multi_init", c.multi_init) &&
                          resolveFunction(library, "curl_multi_cleanup", c.multi_cleanup) &&
                          resolveFunction(library, "curl_multi_wakeup", c.multi_wakeup) &&
                          resolveFunction(library, "curl_multi_perform", c.multi_perform) &&
                          resolveFunction(library, "curl_multi_poll", c.multi_poll) &&
                          resolveFunction(library, "curl_multi_timeout", c.multi_timeout) &&
                          resolveFunction(library, "curl_multi_info_read", c.multi_info_read) &&
                          resolveFunction(library, "curl_multi_add_handle", c.multi_add_handle) &&
                          resolveFunction(library, "curl_multi_remove_handle", c.multi_remove_handle) &&
                          resolveFunction(library, "curl_easy_init", c.easy_init) &&
                          resolveFunction(library, "curl_easy_cleanup", c.easy_cleanup) &&
                          resolveFunction(library, "curl_easy_setopt", c.easy_setopt) &&
                          resolveFunction(library, "curl_easy_getinfo", c.easy_getinfo) &&
                          resolveFunction(library, "curl_slist_append", c.slist_append) &&
                          resolveFunction(library, "curl_slist_free_all", c.slist_free_all);
    if (!complete || c.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return std::nullopt;
    return c;
}

}  // namespace

const CurlLibrary* curlLibrary() {
    // A function-local static is initialised once, with concurrent first callers waiting for it. A
    // failed load is kept as well, so it is not tried again in this process.
    static const std::optional<CurlLibrary> loaded = load();
    return loaded ? &*loaded : nullptr;
}

}  // namespace kelpa
