#include "platform/CryptoLibrary.h"

#include "platform/linux/SharedLibrary.h"

#include <optional>

namespace kelpa {
namespace {

std::optional<CryptoLibrary> load() {
    void* library = openSharedLibrary("libcrypto.so.3");
    if (!library) return std::nullopt;
    CryptoLibrary c{};
#define KELPA_CRYPTO_RESOLVE(name) \
    if (!resolve(library, #name, c.name)) return std::nullopt;
    KELPA_CRYPTO_FUNCTIONS(KELPA_CRYPTO_RESOLVE)
#undef KELPA_CRYPTO_RESOLVE
    return c;
}

}  // namespace

const CryptoLibrary* cryptoLibrary() {
    static const std::optional<CryptoLibrary> loaded = load();
    return loaded ? &*loaded : nullptr;
}

}  // namespace kelpa
