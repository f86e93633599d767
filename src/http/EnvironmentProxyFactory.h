#pragma once

#include "platform/EnvironmentProxy.h"

#include <QNetworkProxyFactory>

namespace kelpa {

// Qt's network access following EnvironmentProxy, read anew for each connection. Thread-safe.
class EnvironmentProxyFactory final : public QNetworkProxyFactory {
public:
    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query) override;
};

}  // namespace kelpa
