#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace kelpa {

// The TLS trust of the HTTP session (TlsTrust.h) for a TLS library outside Qt (the download session):
// the system's authorities as the hashed directory in which roots are looked up on demand, as Qt does,
// and the certificates of the extra PEM files that could be read, as one PEM text (empty when there
// are none).
QString systemAuthoritiesDirectory();
QByteArray extraAuthoritiesPem(const QStringList& extraCaFiles);

}  // namespace kelpa
