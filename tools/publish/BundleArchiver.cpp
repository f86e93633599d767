/*
 * Zips and unzips bundles by running the bsdtar program, found through PATH, and waiting for it to
 * end; runBsdtar() turns its exit status and output into a Result.
 */
#include "BundleArchiver.h"

#include "PublishFailure.h"

#include <QFileInfo>
#include <QProcess>

namespace kelpa::publish {

namespace {

Result<void> runBsdtar(const QStringList& arguments) {
    QProcess bsdtar;
    bsdtar.setProcessChannelMode(QProcess::MergedChannels);
    bsdtar.start(QStringLiteral("bsdtar"), arguments);
    if (!bsdtar.waitForStarted()) return publishFailure(QStringLiteral("Cannot start bsdtar"));
    // No time limit: a large bundle may take longer than the 30 seconds waitForFinished() allows
    // by default.
    bsdtar.waitForFinished(-1);
    if (bsdtar.exitStatus() != QProcess::NormalExit || bsdtar.exitCode() != 0)
        return publishFailure(QStringLiteral("bsdtar failed: ") + QString::fromLocal8Bit(bsdtar.readAll()).trimmed());
    return {};
}

}  // namespace

Result<void> zipBundle(const QString& bundleDir, const QString& zipPath) {
    // For '/build/kelpa.app' bsdtar changes to '/build' and adds 'kelpa.app', so no parent folder
    // enters the archive.
    const QFileInfo bundle(bundleDir);
    // No -L: links are archived as links, never followed.
    return runBsdtar({QStringLiteral("--format"), QStringLiteral("zip"), QStringLiteral("-c"), QStringLiteral("-f"),
                      zipPath, QStringLiteral("-C"), bundle.absolutePath(), QStringLiteral("--"), bundle.fileName()});
}

Result<void> unzipInto(const QString& zipPath, const QString& folder) {
    return runBsdtar({QStringLiteral("-x"), QStringLiteral("-f"), zipPath, QStringLiteral("-C"), folder});
}

}  // namespace kelpa::publish
