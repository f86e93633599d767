/*
 * Runs the external bsdtar program to pack one folder into a ZIP, and turns a failed start, a
 * crash or a non-zero exit into a "Publish" error.
 */
#include "BundleArchiver.h"

#include <QFileInfo>
#include <QProcess>

#include <memory>

namespace kelpa::publish {

namespace {

Failure archiverFailure(const QString& what) {
    return failure(std::make_shared<PlatformError>(QStringLiteral("Publish"), 1, what));
}

}  // namespace

Result<void> zipBundle(const QString& bundleDir, const QString& zipPath) {
    // The path is split in two: "/out/kelpa.app" becomes -C "/out" and the entry "kelpa.app", so
    // no parent folders end up in the ZIP.
    const QFileInfo bundle(bundleDir);
    QProcess bsdtar;
    bsdtar.setProcessChannelMode(QProcess::MergedChannels);
    // No -L: links are archived as links, never followed.
    bsdtar.start(QStringLiteral("bsdtar"),
                 {QStringLiteral("--format"), QStringLiteral("zip"), QStringLiteral("-c"), QStringLiteral("-f"),
                  zipPath, QStringLiteral("-C"), bundle.absolutePath(), QStringLiteral("--"), bundle.fileName()});
    if (!bsdtar.waitForStarted()) return archiverFailure(QStringLiteral("Cannot start bsdtar"));
    // -1 waits without a limit; the default of 30 seconds could give up on a large bundle.
    bsdtar.waitForFinished(-1);
    if (bsdtar.exitStatus() != QProcess::NormalExit || bsdtar.exitCode() != 0)
        return archiverFailure(QStringLiteral("bsdtar failed: ") + QString::fromLocal8Bit(bsdtar.readAll()).trimmed());
    return {};
}

}  // namespace kelpa::publish
