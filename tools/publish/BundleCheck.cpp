/*
 * Decides whether a bundle can be published, and reads its version and program name on the way.
 * inspectBundle() goes from Contents/Info.plist to the version, the program name and the program's
 * file, and returns at the first thing that fails. inspectZippedBundle() extracts the archive with
 * unzipInto(), finds the one bundle at its top and passes that folder to inspectBundle(), so both
 * forms obey the same rules.
 */
#include "BundleCheck.h"

#include "BundleArchiver.h"
#include "PublishFailure.h"
#include "support/PropertyList.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QVariantMap>

namespace kelpa::publish {

Result<BundleFacts> inspectBundle(const QString& bundleDir) {
    const QString plistPath = bundleDir + QStringLiteral("/Contents/Info.plist");
    QFile plist(plistPath);
    if (!QFileInfo(plistPath).isFile() || !plist.open(QIODevice::ReadOnly))
        return publishFailure(QStringLiteral("The bundle ") + quoted(bundleDir) +
                              QStringLiteral(" has no Contents/Info.plist"));
    // Checked before readAll(), so an oversized file is not loaded into memory.
    if (plist.size() > maximumPropertyListBytes)
        return publishFailure(quoted(plistPath) + QStringLiteral(" is longer than a property list may be"));
    const Result<QVariant> parsed = parsePropertyList(plist.readAll());
    // A property list may have an array or a string at its root; that parses but is refused here,
    // and only a real parse error adds its text to the message.
    if (!parsed || parsed->typeId() != QMetaType::QVariantMap) {
        return publishFailure(quoted(plistPath) + QStringLiteral(" is not a property list") +
                              (parsed ? QString() : QStringLiteral(": ") + parsed.error()->localizedDescription()));
    }
    const QVariantMap info = parsed->toMap();
    BundleFacts facts;
    facts.version = info.value(QStringLiteral("CFBundleShortVersionString")).toString();
    if (facts.version.isEmpty()) {
        return publishFailure(quoted(plistPath) +
                              QStringLiteral(" names no CFBundleShortVersionString (the bundle's version)"));
    }
    facts.executable = info.value(QStringLiteral("CFBundleExecutable")).toString();
    // The installer launches only a plain file name inside Contents/MacOS.
    if (facts.executable.isEmpty() || facts.executable == QLatin1String(".") ||
        facts.executable == QLatin1String("..") || facts.executable.contains(u'/')) {
        return publishFailure(
            quoted(plistPath) +
            QStringLiteral(" names no CFBundleExecutable (the program in Contents/MacOS the installer "
                           "launches)"));
    }
    const QFileInfo program(bundleDir + QStringLiteral("/Contents/MacOS/") + facts.executable);
    if (!program.isFile() || !program.isExecutable()) {
        return publishFailure(QStringLiteral("The bundle's program ") + quoted(program.filePath()) +
                              QStringLiteral(" (CFBundleExecutable) is missing or not executable"));
    }
    return facts;
}

Result<BundleFacts> inspectZippedBundle(const QString& zipPath) {
    // The folder and all it holds are deleted when scratch goes out of scope; BundleFacts carries
    // plain strings, not paths into it.
    QTemporaryDir scratch;
    if (!scratch.isValid()) return publishFailure(QStringLiteral("Cannot create a temporary folder"));
    if (auto extracted = unzipInto(zipPath, scratch.path()); !extracted) return failure(extracted.error());
    // Hidden entries and, through QDir::System, broken links are listed as well, so they count
    // towards the one bundle allowed: 'kelpa.app' beside a dangling 'old.app' gives two and is
    // refused.
    const QStringList bundles =
        QDir(scratch.path()).entryList({QStringLiteral("*.app")}, QDir::AllEntries | QDir::Hidden | QDir::System);
    if (bundles.size() != 1) {
        return publishFailure(QStringLiteral("The ZIP ") + quoted(zipPath) +
                              (bundles.isEmpty() ? QStringLiteral(" holds no bundle folder (NAME.app) at its top")
                                                 : QStringLiteral(" holds more than one bundle folder at its top: ") +
                                                       bundles.join(QStringLiteral(", "))));
    }
    const QString bundle = scratch.filePath(bundles.first());
    // isDir() follows links, so a link to a folder would pass it; isSymLink() catches that case.
    if (QFileInfo(bundle).isSymLink() || !QFileInfo(bundle).isDir())
        return publishFailure(QStringLiteral("The ZIP's ") + quoted(bundles.first()) +
                              QStringLiteral(" is not a folder"));
    auto facts = inspectBundle(bundle);
    if (!facts) {
        // Name the file inside the ZIP, not the temporary folder it was read from.
        QString message = facts.error()->localizedDescription();
        // With scratch at '/tmp/x' and the ZIP 'a.zip', '/tmp/x/kelpa.app/Contents/Info.plist'
        // becomes 'a.zip:/kelpa.app/Contents/Info.plist'.
        message.replace(scratch.path(), zipPath + u':');
        return publishFailure(message);
    }
    return facts;
}

}  // namespace kelpa::publish
