#pragma once

#include <QString>

namespace kelpa {

// The system's authorities of the HTTP session's TLS trust (TlsTrust.h) for a TLS library outside Qt
// (the download session): the hashed directory in which roots are looked up on demand, as Qt does.
QString systemAuthoritiesDirectory();

}  // namespace kelpa
