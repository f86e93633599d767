#include "ZipFixture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <gtest/gtest.h>

namespace kelpa::test {
namespace {

constexpr auto writer = R"PY(
import base64, json, stat, sys, zipfile
request = json.load(sys.stdin)
kinds = {"file": stat.S_IFREG, "directory": stat.S_IFDIR, "link": stat.S_IFLNK}
with zipfile.ZipFile(request["path"], "w", zipfile.ZIP_DEFLATED) as archive:
    for entry in request["entries"]:
        info = zipfile.ZipInfo(entry["name"], date_time=(2024, 1, 1, 0, 0, 0))
        info.create_system = 3
        info.external_attr = (kinds[entry["type"]] | entry["mode"]) << 16
        if entry["type"] == "directory":
            info.external_attr |= 0x10
        archive.writestr(info, base64.b64decode(entry["data"]))
)PY";

}  // namespace

bool writeZip(const QString& path, const std::vector<ZipEntry>& entries) {
    QJsonArray list;
    for (const auto& entry : entries) {
        const char* type = entry.type == ZipEntry::Type::file        ? "file"
                           : entry.type == ZipEntry::Type::directory ? "directory"
                                                                     : "link";
        list.append(QJsonObject{{QStringLiteral("name"), entry.name},
                                {QStringLiteral("data"), QString::fromLatin1(entry.data.toBase64())},
                                {QStringLiteral("mode"), entry.mode},
                                {QStringLiteral("type"), QLatin1String(type)}});
    }
    const QByteArray request =
        QJsonDocument(QJsonObject{{QStringLiteral("path"), path}, {QStringLiteral("entries"), list}}).toJson();
    QProcess python;
    python.start(QStringLiteral("python3"), {QStringLiteral("-c"), QString::fromUtf8(writer)});
    python.write(request);
    python.closeWriteChannel();
    const bool finished = python.waitForFinished(60000);
    const bool ok = finished && python.exitStatus() == QProcess::NormalExit && python.exitCode() == 0;
    EXPECT_TRUE(ok) << "zip writer failed: " << python.readAllStandardError().toStdString();
    return ok;
}

std::vector<ZipEntry> bundleEntries(const QString& bundle, const QByteArray& version) {
    const QByteArray plist =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\"><dict><key>CFBundleExecutable</key><string>kelpa</string>"
        "<key>CFBundleShortVersionString</key><string>" + version + "</string></dict></plist>\n";
    return {
        ZipEntry::directory(bundle + QStringLiteral("/")),
        ZipEntry::directory(bundle + QStringLiteral("/Contents/")),
        ZipEntry::file(bundle + QStringLiteral("/Contents/Info.plist"), plist),
        ZipEntry::directory(bundle + QStringLiteral("/Contents/MacOS/")),
        ZipEntry::file(bundle + QStringLiteral("/Contents/MacOS/kelpa"), "#!/bin/sh\necho " + version + "\n", 0755),
        ZipEntry::directory(bundle + QStringLiteral("/Contents/Resources/")),
        ZipEntry::file(bundle + QStringLiteral("/Contents/Resources/version.txt"), version, 0600),
        ZipEntry::link(bundle + QStringLiteral("/Contents/Current"), "MacOS"),
    };
}

}  // namespace kelpa::test
