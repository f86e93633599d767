// The HTTP session module: the HTTP session with Qt's network stack behind it, which the program
// loads at its first request (ModuleHttpSession.h).
#include "platform/HttpSessionModule.h"

#include "platform/HttpSession.h"

#include <type_traits>

extern "C" __attribute__((visibility("default"))) kelpa::URLSessionDataTasking* kelpaMakeHttpSession() {
    return new kelpa::HttpSession;
}

static_assert(std::is_same_v<decltype(&kelpaMakeHttpSession), kelpa::MakeHttpSession>);
