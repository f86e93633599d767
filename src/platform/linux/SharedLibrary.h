#pragma once

#include <dlfcn.h>

namespace kelpa {

// Opens a shared library by its versioned name (or a module by its path), resolving all of its symbols now and keeping
// them out of the global namespace; it stays loaded for the life of the process. Null when it cannot be loaded.
inline void* openSharedLibrary(const char* name) {
    return ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
}

// Why the last openSharedLibrary() or resolve() of this thread failed.
inline const char* sharedLibraryError() {
    const char* error = ::dlerror();
    return error ? error : "";
}

// Points function at the library's function of that name; false when the library has none.
template <typename Function>
bool resolve(void* library, const char* name, Function& function) {
    function = reinterpret_cast<Function>(::dlsym(library, name));
    return function != nullptr;
}

}  // namespace kelpa
