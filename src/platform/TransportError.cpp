/*
 * Wraps the detail in a URL-loading error, always with code unknown.
 */
#include "TransportError.h"

namespace kelpa {

ErrorPtr transportError(QNetworkReply::NetworkError error, const QString& detail) {
    Q_UNUSED(error);
    return urlError(UrlErrorCode::unknown, detail);
}

}  // namespace kelpa
