#pragma once

// nginx serving a release folder over HTTPS as the release host, inside the servers' namespace.
// Its access log records every request with the headers the resume rules depend on.
#include "E2eWorld.h"

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace kelpa::e2e {

struct ServedRequest {
    double time = 0;  // seconds since the epoch, with milliseconds
    QByteArray path;
    int status = 0;
    qint64 bodyBytes = 0;
    QByteArray range;    // "-" when absent
    QByteArray ifRange;  // "-" when absent
};

struct ReleaseServerOptions {
    int manifestStatus = 0;     // answer the manifest with this status instead of the file (0: serve it)
    qint64 bytesPerSecond = 0;  // pace archive bodies (0: as fast as possible)
};

class ReleaseServer {
public:
    ReleaseServer(E2eWorld& world, QString releaseRoot, ReleaseServerOptions options = {});
    ~ReleaseServer();

    // Starts nginx and waits until it listens.
    ::testing::AssertionResult start();
    // Freezes and thaws the server process: connections stay open, nothing moves.
    void freeze();
    void thaw();

    QList<ServedRequest> requests() const;
    QList<ServedRequest> requestsFor(const QByteArray& path) const;
    QByteArray errorLog() const;

private:
    E2eWorld& m_world;
    QString m_root;
    ReleaseServerOptions m_options;
    QTemporaryDir m_dir;
    std::unique_ptr<QProcess> m_process;
    bool m_frozen = false;
};

}  // namespace kelpa::e2e
