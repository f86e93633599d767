#pragma once

// A PostgreSQL server of the test's own: a cluster made with the system's initdb in a scratch
// folder, listening on a free loopback port, stopped (and removed) with the object. Run as the
// "postgres" user when the test is root (the server refuses root), else as the test's user.
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace kelpa::test {

class PostgresCluster {
public:
    PostgresCluster() = default;
    ~PostgresCluster();
    PostgresCluster(const PostgresCluster&) = delete;
    PostgresCluster& operator=(const PostgresCluster&) = delete;

    // Why no cluster can be made here (no server installed), or empty.
    static QString unavailableReason();

    // Makes the cluster at the first call, then starts the server and waits until it takes connections.
    ::testing::AssertionResult start();
    // Stops the server at once, as a crash or a power cut would (no shutdown checkpoint).
    ::testing::AssertionResult stop();
    // The collector's --postgresql URL of the cluster's "postgres" database.
    QString url() const;

private:
    ::testing::AssertionResult run(const QString& tool, const QStringList& arguments);

    QTemporaryDir m_dir;
    quint16 m_port = 0;
    bool m_made = false;
    bool m_running = false;
};

}  // namespace kelpa::test
