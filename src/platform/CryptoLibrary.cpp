#include "platform/CryptoLibrary.h"

#include "platform/LibraryFunction.h"

#include <optional>

namespace kelpa {
namespace {

std::optional<CryptoLibrary> load() {
    // The library stays loaded for the life of the process.
    void* library = ::dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
    if (!library) return std::nullopt;
    CryptoLibrary c{};
#define KELPA_CRYPTO_RESOLVE(name) \
    if (!resolveFunction(library, #name, c.name)) return std::nullopt;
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
