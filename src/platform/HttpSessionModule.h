#pragma once

#include "platform/URLSessionDataTasking.h"

namespace kelpa {

// The entry point of the HTTP session module (ModuleHttpSession.h): a new HTTP session on Qt's network
// stack (HttpSession.h) with the built-in TLS trust, owned by the caller, which uses it and destroys
// it on the thread that made it.
using MakeHttpSession = URLSessionDataTasking* (*)();
inline constexpr char makeHttpSessionSymbol[] = "kelpaMakeHttpSession";

}  // namespace kelpa
