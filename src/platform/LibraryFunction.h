#pragma once

#include <dlfcn.h>

namespace kelpa {

// Points `function` at the function `name` of a library opened with dlopen; false when the library
// has no function of that name. For the libraries loaded on first use rather than at program start.
template <typename Function>
bool resolveFunction(void* library, const char* name, Function& function) {
    function = reinterpret_cast<Function>(::dlsym(library, name));
    return function != nullptr;
}

}  // namespace kelpa
