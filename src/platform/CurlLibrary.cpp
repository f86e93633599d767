#include "platform/CurlLibrary.h"

#include "platform/linux/SharedLibrary.h"

#include <optional>

namespace kelpa {
namespace {

std::optional<CurlLibrary> load() {
    void* library = openSharedLibrary("libcurl.so.4");
    if (!library) return std::nullopt;
    CurlLibrary c{};
    const bool complete =
        resolve(library, "curl_global_init", c.global_init) && resolve(library, "curl_multi_init", c.multi_init) &&
        resolve(library, "curl_multi_cleanup", c.multi_cleanup) &&
        resolve(library, "curl_multi_wakeup", c.multi_wakeup) &&
        resolve(library, "curl_multi_perform", c.multi_perform) && resolve(library, "curl_multi_poll", c.multi_poll) &&
        resolve(library, "curl_multi_timeout", c.multi_timeout) &&
        resolve(library, "curl_multi_info_read", c.multi_info_read) &&
        resolve(library, "curl_multi_add_handle", c.multi_add_handle) &&
        resolve(library, "curl_multi_remove_handle", c.multi_remove_handle) &&
        resolve(library, "curl_easy_init", c.easy_init) && resolve(library, "curl_easy_cleanup", c.easy_cleanup) &&
        resolve(library, "curl_easy_setopt", c.easy_setopt) && resolve(library, "curl_easy_getinfo", c.easy_getinfo) &&
        resolve(library, "curl_slist_append", c.slist_append) &&
        resolve(library, "curl_slist_free_all", c.slist_free_all);
    if (!complete || c.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return std::nullopt;
    return c;
}

}  // namespace

const CurlLibrary* curlLibrary() {
    static const std::optional<CurlLibrary> loaded = load();
    return loaded ? &*loaded : nullptr;
}

}  // namespace kelpa
