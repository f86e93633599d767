/*
 * Fills in an nginx configuration template, runs nginx with it inside a network namespace and
 * reads the access log back as a list of requests. start() writes the configuration and log files
 * to a temporary folder and waits for the pid file. The log format it sets and the pattern in
 * requests() form a pair and must change together. nginx runs as a single foreground process,
 * which lets freeze() and thaw() pause serving with plain signals to one process id.
 */
#include "ReleaseServer.h"

#include "testing/CoroTest.h"

#include <QFile>
#include <QRegularExpression>

#include <signal.h>

namespace kelpa::e2e {

namespace {

QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace

ReleaseServer::ReleaseServer(E2eWorld& world, QString releaseRoot, ReleaseServerOptions options)
    : m_world(world), m_root(std::move(releaseRoot)), m_options(options) {}

ReleaseServer::~ReleaseServer() {
    if (!m_process) return;
    // A stopped process does not act on SIGTERM until it is continued, so without this a frozen
    // server would sit out the 5 seconds and be killed.
    thaw();
    m_process->terminate();
    if (!m_process->waitForFinished(5000)) {
        m_process->kill();
        m_process->waitForFinished(2000);
    }
}

::testing::AssertionResult ReleaseServer::start() {
    if (!m_dir.isValid()) return ::testing::AssertionFailure() << "no temporary folder";
    const QString dir = m_dir.path();
    // Zero leaves the rule empty and nginx serves the file as usual; 503 gives "return 503;" and
    // the file is not read.
    const QString manifestRule =
        m_options.manifestStatus ? QStringLiteral("return %1;").arg(m_options.manifestStatus) : QString();
    // The value is in bytes per second for each response, so 65536 gives "limit_rate 65536;". The
    // rule sits in the /download/ location, while the manifest has an exact-match location that
    // nginx prefers, so the manifest is not slowed.
    const QString rateRule =
        m_options.bytesPerSecond ? QStringLiteral("limit_rate %1;").arg(m_options.bytesPerSecond) : QString();
    // The scripts' release server configuration, filled in for this server.
    QString config = QString::fromUtf8(readAll(QStringLiteral(KELPA_E2E_NGINX_TEMPLATE)));
    if (config.isEmpty()) return ::testing::AssertionFailure() << "cannot read " << KELPA_E2E_NGINX_TEMPLATE;
    // Comment lines go before the values are filled in. A placeholder mentioned in one would
    // otherwise be replaced too, and the second line of a value such as MAIN would land outside
    // the comment as a live directive.
    config.remove(QRegularExpression(QStringLiteral("^#[^\\n]*\\n"), QRegularExpression::MultilineOption));
    // "daemon off" keeps nginx as the child that QProcess started, and "master_process off" makes
    // that same process serve the requests. With separate workers, SIGSTOP to the master would
    // leave them serving.
    const QList<std::pair<QString, QString>> values = {
        {QStringLiteral("MAIN"), QStringLiteral("daemon off;\nmaster_process off;")},
        {QStringLiteral("PREFIX"), dir},
        {QStringLiteral("ERROR_LOG"), dir + QStringLiteral("/error.log info")},
        {QStringLiteral("ACCESS_LOG"), dir + QStringLiteral("/access.log kelpa")},
        {QStringLiteral("HTTP"),
         QStringLiteral(
             "log_format kelpa '$msec \"$uri\" $status $body_bytes_sent \"$http_range\" \"$http_if_range\"';\n"
             "  types { application/zip zip; text/yaml yml; }")},
        {QStringLiteral("LISTEN"), QLatin1String(releaseAddress) + QStringLiteral(":443")},
        {QStringLiteral("SERVER_NAME"), QLatin1String(releaseHost)},
        {QStringLiteral("CERTIFICATE"), m_world.certificateFile()},
        {QStringLiteral("KEY"), m_world.privateKeyFile()},
        {QStringLiteral("ROOT"), m_root},
        {QStringLiteral("SERVER"),
         QStringLiteral("location = /download/latest-mac.yml { %1 }\n    location /download/ { %2 }")
             .arg(manifestRule, rateRule)},
    };
    // Each name is matched with its @ signs, so PREFIX replaces "@PREFIX@" and leaves a plain
    // "PREFIX" alone.
    for (const auto& [name, value] : values) config.replace(u'@' + name + u'@', value);
    QFile file(dir + QStringLiteral("/nginx.conf"));
    if (!file.open(QIODevice::WriteOnly) || file.write(config.toUtf8()) < 0)
        return ::testing::AssertionFailure() << "cannot write nginx.conf";
    // Closing flushes the buffered text, so nginx finds the whole configuration when it starts.
    file.close();

    m_process = std::make_unique<QProcess>();
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    m_process->setStandardOutputFile(dir + QStringLiteral("/output.log"));
    const QStringList command =
        E2eWorld::inNamespace(m_world.serverNamespace(), {QStringLiteral("nginx"), QStringLiteral("-p"), dir,
                                                          QStringLiteral("-e"), dir + QStringLiteral("/error.log"),
                                                          QStringLiteral("-c"), dir + QStringLiteral("/nginx.conf")});
    m_process->start(command.first(), command.mid(1));
    // nginx writes its pid file once its listening socket is open.
    const bool listening = test::spinUntil(
        [&] { return QFile::exists(dir + QStringLiteral("/nginx.pid")) || m_process->state() == QProcess::NotRunning; },
        std::chrono::seconds(15));
    // The wait also ends when nginx exits, so a true result alone does not prove that it listens.
    // Both logs go into the message because an early failure may appear in just one of them.
    if (!listening || m_process->state() == QProcess::NotRunning)
        return ::testing::AssertionFailure()
               << "nginx did not start: " << readAll(dir + QStringLiteral("/error.log")).toStdString()
               << readAll(dir + QStringLiteral("/output.log")).toStdString();
    return ::testing::AssertionSuccess();
}

void ReleaseServer::freeze() {
    // The flag changes only when the signal was delivered, so it follows the real state, and a
    // second freeze() does nothing.
    if (m_process && !m_frozen && ::kill(static_cast<pid_t>(m_process->processId()), SIGSTOP) == 0) m_frozen = true;
}

void ReleaseServer::thaw() {
    if (m_process && m_frozen && ::kill(static_cast<pid_t>(m_process->processId()), SIGCONT) == 0) m_frozen = false;
}

// Reads the log anew on each call. nginx writes a line when a request finishes, so a download
// still in progress is not in the list yet.
QList<ServedRequest> ReleaseServer::requests() const {
    static const QRegularExpression line(
        QStringLiteral("^(\\S+) \"([^\"]*)\" (\\d+) (\\d+) \"([^\"]*)\" \"([^\"]*)\"$"));
    QList<ServedRequest> served;
    for (const QByteArray& text : readAll(m_dir.filePath(QStringLiteral("access.log"))).split('\n')) {
        // A line such as '12.500 "/download/a.zip" 206 500 "bytes=100-" "-"' gives time 12.5,
        // status 206, 500 body bytes and the range "bytes=100-". nginx escapes quotes inside the
        // values, so each quoted field ends at the next quote.
        const auto match = line.match(QString::fromUtf8(text));
        // Skips the empty piece after the last line break and a line that is only partly written.
        if (!match.hasMatch()) continue;
        served.append({match.captured(1).toDouble(), match.captured(2).toUtf8(), match.captured(3).toInt(),
                       match.captured(4).toLongLong(), match.captured(5).toUtf8(), match.captured(6).toUtf8()});
    }
    return served;
}

QList<ServedRequest> ReleaseServer::requestsFor(const QByteArray& path) const {
    // The path is compared whole with the URI nginx logged, which has no query string. Log order
    // is kept.
    QList<ServedRequest> matching;
    for (const ServedRequest& request : requests())
        if (request.path == path) matching.append(request);
    return matching;
}

QByteArray ReleaseServer::errorLog() const {
    return readAll(m_dir.filePath(QStringLiteral("error.log")));
}

}  // namespace kelpa::e2e
