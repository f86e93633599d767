#pragma once

#include "support/Error.h"

#include <QList>
#include <QNetworkReply>
#include <QSslError>

namespace kelpa {

// The URL-loading error for a failed Qt network reply. OperationCanceledError maps to cancelled;
// telling a time-out apart (Qt 6.4 reports an expired transfer time-out as OperationCanceledError
// too) is the caller's business. The description is the standard one for the code unless given.
ErrorPtr transportError(QNetworkReply::NetworkError error, const QString& detail = {});

// The error for a failed TLS handshake, from the certificate problems Qt reported: a certificate the
// client cannot trust (unknown issuer, self-signed, wrong host name, expired, revoked, ...) is
// serverCertificateUntrusted (-1202); any other TLS failure is secureConnectionFailed (-1200).
ErrorPtr tlsError(const QList<QSslError>& sslErrors);

// Qt reports HTTP error statuses (404, 407, 500, a redirect it cannot follow, ...) as reply errors;
// these are responses, not transport failures. True for the error codes that may stand for a status
// the server sent (the caller checks that a status arrived: some of them also stand for failures
// before any answer).
bool isHttpStatusError(QNetworkReply::NetworkError error);

}  // namespace kelpa
