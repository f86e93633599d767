/*
 * Gives a test a private PostgreSQL server by running the installed initdb and pg_ctl as child
 * processes. start() creates the data folder once, noted in m_made, picks a port once into m_port
 * and launches the server. stop() halts it but keeps folder and port, so a later start() brings
 * the same data back at the same url(). Both go through run(), which switches to the postgres user
 * under root. url() names a usable port only after start() has chosen one.
 */
#include "PostgresCluster.h"

#include <QDir>
#include <QProcess>
#include <QTcpServer>

#include <unistd.h>

#include <pwd.h>

namespace kelpa::test {

namespace {

// The newest server installed, as Debian lays them out.
QString binaryFolder() {
    QDir versions(QStringLiteral("/usr/lib/postgresql"));
    QStringList found = versions.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    // Compared as numbers, so 10 sorts before 9; a name that is no number counts as 0 and goes
    // last.
    std::sort(found.begin(), found.end(), [](const QString& a, const QString& b) { return a.toInt() > b.toInt(); });
    for (const QString& version : found) {
        const QString bin = versions.filePath(version + QStringLiteral("/bin"));
        if (QFileInfo(bin + QStringLiteral("/initdb")).isExecutable()) return bin;
    }
    return {};
}

quint16 freePort() {
    // Port 0 lets the system pick a free one; the probe closes on return, which frees it for the
    // server.
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

}  // namespace

PostgresCluster::~PostgresCluster() {
    // Members outlive this body, so m_dir and the server's files are still there while pg_ctl
    // stops it.
    if (m_running) (void)stop();
}

QString PostgresCluster::unavailableReason() {
    if (binaryFolder().isEmpty()) return QStringLiteral("no PostgreSQL server installed (Debian: postgresql)");
    if (geteuid() == 0 && !getpwnam("postgres")) return QStringLiteral("no postgres user to run the server as");
    return {};
}

::testing::AssertionResult PostgresCluster::run(const QString& tool, const QStringList& arguments) {
    QStringList command{binaryFolder() + u'/' + tool};
    command += arguments;
    // The "--" ends runuser's own options, so that -D and the rest reach the tool.
    if (geteuid() == 0)
        command = QStringList{QStringLiteral("runuser"), QStringLiteral("-u"), QStringLiteral("postgres"),
                              QStringLiteral("--")} +
                  command;
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setWorkingDirectory(m_dir.path());
    process.start(command.first(), command.mid(1));
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return ::testing::AssertionFailure()
               << command.join(u' ').toStdString() << ": " << process.readAll().toStdString();
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult PostgresCluster::start() {
    if (!m_dir.isValid()) return ::testing::AssertionFailure() << "no scratch folder";
    if (!m_made) {
        if (geteuid() == 0) {
            const passwd* owner = getpwnam("postgres");
            // QTemporaryDir makes the folder for its owner only, so postgres could not enter
            // root's.
            if (!owner || chown(QFile::encodeName(m_dir.path()).constData(), owner->pw_uid, owner->pw_gid) != 0)
                return ::testing::AssertionFailure() << "cannot give the scratch folder to postgres";
        }
        const auto made =
            run(QStringLiteral("initdb"),
                {QStringLiteral("-D"), m_dir.filePath(QStringLiteral("data")), QStringLiteral("-A"),
                 QStringLiteral("trust"), QStringLiteral("-U"), QStringLiteral("postgres"), QStringLiteral("-E"),
                 QStringLiteral("UTF8"), QStringLiteral("--locale=C.UTF-8"), QStringLiteral("--no-sync")});
        if (!made) return made;
        // Set only after initdb succeeded; a restart skips it, as it refuses a folder that already
        // has data.
        m_made = true;
    }
    if (m_port == 0) m_port = freePort();
    // -w waits up to 60 seconds for the server to be ready, and -k keeps its socket in the scratch
    // folder instead of the system's.
    const auto started = run(QStringLiteral("pg_ctl"),
                             {QStringLiteral("-D"), m_dir.filePath(QStringLiteral("data")), QStringLiteral("-l"),
                              m_dir.filePath(QStringLiteral("server.log")), QStringLiteral("-w"), QStringLiteral("-t"),
                              QStringLiteral("60"), QStringLiteral("-o"),
                              QStringLiteral("-p %1 -k %2 -c listen_addresses=127.0.0.1 -c max_connections=40")
                                  .arg(m_port)
                                  .arg(m_dir.path()),
                              QStringLiteral("start")});
    if (!started) return started;
    m_running = true;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult PostgresCluster::stop() {
    // Cleared first, so the destructor does not repeat a stop that failed.
    m_running = false;
    return run(QStringLiteral("pg_ctl"),
               {QStringLiteral("-D"), m_dir.filePath(QStringLiteral("data")), QStringLiteral("-m"),
                QStringLiteral("immediate"), QStringLiteral("-w"), QStringLiteral("stop")});
}

QString PostgresCluster::url() const {
    return QStringLiteral("postgresql://postgres@127.0.0.1:%1/postgres").arg(m_port);
}

}  // namespace kelpa::test
