/*
 * Runs the collector as a child process inside the servers' namespace and reads back what it
 * recorded. start() passes it two files in this object's temporary folder, a database and a
 * request log, which events() and requests() read anew on each call. The world must be set up
 * first, because start() uses its namespace, extra address and certificate files.
 */
#include "CollectorProcess.h"

#include "E2ePaths.h"
#include "EventStore.h"
#include "testing/CoroTest.h"

#include <QFile>
#include <QJsonDocument>

namespace kelpa::e2e {

namespace {

// An unopenable file gives an empty list. A non-empty line that does not parse as an object still
// adds an empty object.
QList<QJsonObject> jsonLines(const QString& path) {
    QFile file(path);
    QList<QJsonObject> lines;
    if (!file.open(QIODevice::ReadOnly)) return lines;
    for (const QByteArray& line : file.readAll().split('\n'))
        if (!line.isEmpty()) lines.append(QJsonDocument::fromJson(line).object());
    return lines;
}

}  // namespace

CollectorProcess::CollectorProcess(E2eWorld& world, int failEachEvent)
    : m_world(world), m_failEachEvent(failEachEvent) {}

CollectorProcess::~CollectorProcess() {
    if (!m_process) return;
    // `ip netns exec` replaces itself with the program it runs, so these signals reach the
    // collector itself.
    m_process->terminate();
    if (!m_process->waitForFinished(5000)) {
        m_process->kill();
        m_process->waitForFinished(2000);
    }
}

::testing::AssertionResult CollectorProcess::start() {
    if (!m_dir.isValid()) return ::testing::AssertionFailure() << "no temporary folder";
    m_process = std::make_unique<QProcess>();
    const QStringList command = E2eWorld::inNamespace(
        m_world.serverNamespace(),
        {QStringLiteral(KELPA_E2E_COLLECTOR), QStringLiteral("--address"), QLatin1String(analyticsAddress),
         QStringLiteral("--port"), QStringLiteral("443"), QStringLiteral("--certificate"), m_world.certificateFile(),
         QStringLiteral("--private-key"), m_world.privateKeyFile(), QStringLiteral("--signing-key-file"),
         QStringLiteral(KELPA_E2E_SIGNING_KEY_FILE), QStringLiteral("--sqlite"),
         m_dir.filePath(QStringLiteral("events.sqlite")), QStringLiteral("--requests"),
         m_dir.filePath(QStringLiteral("requests.jsonl")), QStringLiteral("--fail-each-event"),
         QString::number(m_failEachEvent)});
    m_process->start(command.first(), command.mid(1));
    // An exit also ends the wait, so a collector that dies early fails at once instead of after 15
    // seconds; the line's text then tells the two apart.
    const bool listening =
        test::spinUntil([&] { return m_process->canReadLine() || m_process->state() == QProcess::NotRunning; },
                        std::chrono::seconds(15));
    const QByteArray line = m_process->readLine();
    if (!listening || !line.startsWith("listening on "))
        return ::testing::AssertionFailure() << "the collector did not start: " << line.toStdString()
                                             << m_process->readAllStandardError().toStdString();
    return ::testing::AssertionSuccess();
}

QList<QJsonObject> CollectorProcess::events() const {
    collector::DatabaseOptions database;
    database.sqliteFile = m_dir.filePath(QStringLiteral("events.sqlite"));
    QString error;
    return collector::readEvents(database, &error);
}

QList<QJsonObject> CollectorProcess::requests() const {
    return jsonLines(m_dir.filePath(QStringLiteral("requests.jsonl")));
}

QStringList CollectorProcess::actions() const {
    QStringList actions;
    // An event without the parameter adds an empty string, keeping one entry per event.
    for (const QJsonObject& event : events())
        actions.append(event.value(QLatin1String("params")).toObject().value(QLatin1String("action")).toString());
    return actions;
}

QByteArray CollectorProcess::output() const {
    // Reading drains both channels; error text follows standard output, whatever order it was
    // printed in.
    return m_process ? m_process->readAllStandardOutput() + m_process->readAllStandardError() : QByteArray();
}

}  // namespace kelpa::e2e
