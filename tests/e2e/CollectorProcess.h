#pragma once

// The project's collector program as the analytics host, inside the servers' namespace.
#include "E2eWorld.h"

#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QTemporaryDir>

#include <memory>

namespace kelpa::e2e {

class CollectorProcess {
public:
    // failEachEvent: how many times each event is answered with 500 before it is accepted.
    CollectorProcess(E2eWorld& world, int failEachEvent = 0);
    ~CollectorProcess();

    ::testing::AssertionResult start();

    // Accepted events, in arrival order, as the collector recorded them.
    QList<QJsonObject> events() const;
    // Every request with the status it got.
    QList<QJsonObject> requests() const;
    // The "action" parameter of each accepted event, in arrival order.
    QStringList actions() const;
    // What the collector printed since the last call.
    QByteArray output() const;

private:
    E2eWorld& m_world;
    int m_failEachEvent;
    QTemporaryDir m_dir;
    std::unique_ptr<QProcess> m_process;
};

}  // namespace kelpa::e2e
