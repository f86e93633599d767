/*
 * Builds the surroundings of a case and removes them again. setUp() brings up the namespaces
 * first, since the second address and the hosts folder need them, then issues one certificate for
 * both host names and writes it where the servers are told to look. The temporary folder cleans up
 * after itself, but the hosts folder lies under /etc/netns and is left to the destructor.
 */
#include "E2eWorld.h"

#include "E2ePaths.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <filesystem>

namespace kelpa::e2e {

namespace {

// Unreadable and empty files look the same to the caller; setUp() rejects both for the CA.
QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

}  // namespace

::testing::AssertionResult runCommand(const QStringList& command, QByteArray* output, int timeoutMs) {
    QProcess process;
    // Merged so that a failure message also carries what the command wrote to standard error.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(command.first(), command.mid(1));
    const std::string shown = command.join(QLatin1Char(' ')).toStdString();
    // A program that could not be started also ends up here, without waiting out the timeout, and
    // leaves *output untouched.
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(2000);
        return ::testing::AssertionFailure() << shown << ": did not finish";
    }
    const QByteArray printed = process.readAll();
    // Filled before the status is checked, so the caller has the text of a failed command too.
    if (output) *output = printed;
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return ::testing::AssertionFailure()
               << shown << ": exit " << process.exitCode() << ": " << printed.toStdString();
    return ::testing::AssertionSuccess();
}

E2eWorld::E2eWorld() = default;

E2eWorld::~E2eWorld() {
    // The path is empty until setUp() reaches the hosts step, and QDir of an empty path means the
    // current directory, which must not be removed.
    if (!m_etcFolder.isEmpty()) QDir(m_etcFolder).removeRecursively();
}

::testing::AssertionResult E2eWorld::setUp() {
    if (auto up = m_network.setUp(); !up) return up;
    if (!m_files.isValid()) return ::testing::AssertionFailure() << "no temporary folder";
    // The collector listens on an address of its own beside the release server.
    if (auto added = m_network.server().ip({QStringLiteral("addr"), QStringLiteral("add"),
                                            QLatin1String(analyticsAddress) + QStringLiteral("/32"),
                                            QStringLiteral("dev"), QLatin1String(test::VethNetwork::serverInterface)});
        !added)
        return added;

    // `ip netns exec` mounts /etc/netns/NAME/hosts over /etc/hosts for what it runs.
    m_etcFolder = QStringLiteral("/etc/netns/") + m_network.client().name();
    if (!QDir().mkpath(m_etcFolder))
        return ::testing::AssertionFailure() << "cannot create " << m_etcFolder.toStdString();
    // This file hides the system's own, so localhost has to be listed again. The leading
    // QByteArray makes the plain string constants concatenate.
    const QByteArray hosts = QByteArray("127.0.0.1 localhost\n") + releaseAddress + ' ' + releaseHost + '\n' +
                             analyticsAddress + ' ' + analyticsHost + '\n';
    if (!writeFile(m_etcFolder + QStringLiteral("/hosts"), hosts))
        return ::testing::AssertionFailure() << "cannot write the namespace's hosts file";

    // The installer under test was built with the applications folder's parent, and trusts the CA
    // compiled into it, whose key signs the servers' certificate.
    const QString deploymentDir = QFileInfo(QStringLiteral(KELPA_E2E_APPLICATIONS_DIR)).absolutePath();
    QDir().mkpath(deploymentDir);
    // Sets mode 0755 whatever the umask, so an installer run as another user can pass through the
    // folder. This overload throws on failure.
    std::filesystem::permissions(deploymentDir.toStdString(),
                                 std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                     std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                     std::filesystem::perms::others_exec);
    const QByteArray caCertificate = readFile(QStringLiteral(KELPA_E2E_CA_FILE));
    const QByteArray caKey = readFile(QStringLiteral(KELPA_E2E_CA_KEY_FILE));
    if (caCertificate.isEmpty() || caKey.isEmpty())
        return ::testing::AssertionFailure() << "cannot read the CA " << KELPA_E2E_CA_FILE;
    m_credentials =
        test::issueServerCertificate({QLatin1String(releaseHost), QLatin1String(analyticsHost)}, caCertificate, caKey);
    if (!writeFile(certificateFile(), m_credentials.certificate.toPem()) ||
        !writeFile(privateKeyFile(), m_credentials.privateKey.toPem()))
        return ::testing::AssertionFailure() << "cannot write the server credentials";
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult E2eWorld::setLinkUp(bool up) {
    auto changed = m_network.setClientLinkUp(up);
    // Taking the link down ends here. The route can only be added once the interface is up, so it
    // comes after a successful change.
    if (!changed || !up) return changed;
    return m_network.addDefaultRoute();
}

// The first element is the program and the rest its arguments, with no shell between: {"id", "-u"}
// becomes {"ip", "netns", "exec", NAME, "id", "-u"}.
QStringList E2eWorld::inNamespace(const test::NetworkNamespace& ns, const QStringList& command) {
    return QStringList{QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("exec"), ns.name()} + command;
}

}  // namespace kelpa::e2e
