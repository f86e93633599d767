#pragma once

#include "platform/URLSessionDataTasking.h"

#include <QString>

#include <memory>

namespace kelpa {

// The program's HTTP session. Qt's network stack, with the TLS, Kerberos and proxy libraries it
// brings, would cost the program's start some milliseconds before its window shows; so the session
// (HttpSession.h) lives in a module of its own, loaded on the global thread pool when the first request
// is made, and nothing of it is loaded before.
//
// The module's session is made on the thread that made this one, which must run an event loop for as
// long as the session is used, and destroys it; data() may be called on any thread with an event loop.
// When the module cannot be loaded, every request fails with unknown (-1), and the reason is logged.
std::unique_ptr<URLSessionDataTasking> makeModuleHttpSession(QString modulePath);

// The module beside the program: "../PlugIns/kelpa-http.so" from the executable's folder.
QString httpSessionModulePath();

}  // namespace kelpa
