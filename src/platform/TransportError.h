#pragma once

#include "support/Error.h"

#include <QNetworkReply>

namespace kelpa {

// The URL-loading error for a failed Qt network reply.
ErrorPtr transportError(QNetworkReply::NetworkError error, const QString& detail = {});

}  // namespace kelpa
