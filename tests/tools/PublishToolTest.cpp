#include "ManifestWriter.h"
#include "release/ReleaseInfoParser.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace kelpa;

namespace {

const QUrl kBase(QStringLiteral("https://releases.kelpa.test/download/"));

QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeFile(const QString& path, const QByteArray& bytes, QFile::Permissions permissions) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    file.close();
    ASSERT_TRUE(file.setPermissions(permissions));
}

struct ToolRun {
    int exitCode = -1;
    QByteArray output;
};

ToolRun runTool(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(60000)) return {};
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1, process.readAll()};
}

ToolRun publish(const QStringList& arguments) { return runTool(QStringLiteral(KELPA_PUBLISH_BINARY), arguments); }

// A small bundle with what a real one holds: an executable, a nested resource, a relative link.
class PublishToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(work.isValid());
        bundle = work.filePath(QStringLiteral("in/kelpa.app"));
        writeFile(bundle + QStringLiteral("/Contents/MacOS/kelpa"), "#!/bin/sh\nexit 0\n",
                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup |
                      QFile::ReadOther | QFile::ExeOther);
        writeFile(bundle + QStringLiteral("/Contents/Resources/strings.txt"), QByteArray(70000, 'k'),
                  QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup);
        ASSERT_TRUE(QFile::link(QStringLiteral("Resources/strings.txt"), bundle + QStringLiteral("/Contents/current")));
        output = work.filePath(QStringLiteral("out"));
    }

    // The manifest parsed with the installer's own parser; the test fails when it does not parse.
    ReleaseInfo parsedManifest() {
        const QString text = QString::fromUtf8(readAll(output + QStringLiteral("/latest-mac.yml")));
        auto parsed = ReleaseInfoParser::parse(text, kBase);
        EXPECT_TRUE(parsed.ok()) << text.toStdString();
        return parsed ? *parsed : ReleaseInfo{};
    }

    QTemporaryDir work;
    QString bundle;
    QString output;
};

QString sha512Base64(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha512).toBase64());
}

TEST_F(PublishToolTest, BundleFolderBecomesZipAndManifestThatTheParserReads) {
    const ToolRun run = publish({QStringLiteral("--version"), QStringLiteral("2.5.1"), QStringLiteral("--output"), output,
                             QStringLiteral("--app"), bundle});
    ASSERT_EQ(run.exitCode, 0) << run.output.toStdString();

    const QString archive = output + QStringLiteral("/kelpa-2.5.1-mac.zip");
    const QByteArray bytes = readAll(archive);
    ASSERT_FALSE(bytes.isEmpty());
    const ReleaseInfo info = parsedManifest();
    EXPECT_EQ(info.version, QStringLiteral("2.5.1"));
    EXPECT_EQ(info.downloadURL, QUrl(QStringLiteral("https://releases.kelpa.test/download/kelpa-2.5.1-mac.zip")));
    EXPECT_EQ(info.sha512, sha512Base64(bytes));
    EXPECT_EQ(info.fileSizeBytes, bytes.size());
    EXPECT_FALSE(QFileInfo::exists(archive + QStringLiteral(".partial")));

    // The archive holds the bundle as extraction gives it back: link kept as a link, modes kept.
    const QString extracted = work.filePath(QStringLiteral("x"));
    ASSERT_TRUE(QDir().mkpath(extracted));
    const ToolRun untar = runTool(QStringLiteral("bsdtar"), {QStringLiteral("-x"), QStringLiteral("-f"), archive,
                                                         QStringLiteral("-C"), extracted});
    ASSERT_EQ(untar.exitCode, 0) << untar.output.toStdString();
    const QString app = extracted + QStringLiteral("/kelpa.app/Contents");
    EXPECT_EQ(QFileInfo(app + QStringLiteral("/current")).symLinkTarget(),
              QFileInfo(app + QStringLiteral("/Resources/strings.txt")).absoluteFilePath());
    EXPECT_TRUE(QFileInfo(app + QStringLiteral("/current")).isSymLink());
    EXPECT_EQ(QFileInfo(app + QStringLiteral("/MacOS/kelpa")).permissions(),
              QFileInfo(bundle + QStringLiteral("/Contents/MacOS/kelpa")).permissions());
    EXPECT_EQ(QFileInfo(app + QStringLiteral("/Resources/strings.txt")).permissions(),
              QFileInfo(bundle + QStringLiteral("/Contents/Resources/strings.txt")).permissions());
    EXPECT_EQ(readAll(app + QStringLiteral("/Resources/strings.txt")), QByteArray(70000, 'k'));
}

TEST_F(PublishToolTest, ManifestHasTheFileRecordAndTheTopLevelFallbacks) {
    const QString zip = work.filePath(QStringLiteral("ready.zip"));
    writeFile(zip, QByteArray("PK not really a zip but bytes to digest"), QFile::ReadOwner | QFile::WriteOwner);
    const ToolRun run = publish({QStringLiteral("--version"), QStringLiteral("3.0.0-beta.2"), QStringLiteral("--output"),
                             output, QStringLiteral("--zip"), zip, QStringLiteral("--name"),
                             QStringLiteral("kelpa-mac.zip")});
    ASSERT_EQ(run.exitCode, 0) << run.output.toStdString();

    const QByteArray bytes = readAll(zip);
    EXPECT_EQ(readAll(output + QStringLiteral("/kelpa-mac.zip")), bytes);
    const QString digest = sha512Base64(bytes);
    const QStringList lines = QString::fromUtf8(readAll(output + QStringLiteral("/latest-mac.yml"))).split(u'\n');
    const QStringList expected{
        QStringLiteral("version: 3.0.0-beta.2"),  QStringLiteral("files:"),
        QStringLiteral("  - url: kelpa-mac.zip"), QStringLiteral("    sha512: ") + digest,
        QStringLiteral("    size: ") + QString::number(bytes.size()), QStringLiteral("path: kelpa-mac.zip"),
        QStringLiteral("sha512: ") + digest};
    ASSERT_EQ(lines.size(), expected.size() + 2);  // the date line and the empty text after the last line feed
    EXPECT_EQ(lines.mid(0, expected.size()), expected);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^releaseDate: '\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z'$"))
                    .match(lines.at(expected.size())).hasMatch())
        << lines.at(expected.size()).toStdString();
    EXPECT_EQ(lines.last(), QString());
}

TEST_F(PublishToolTest, RefusesWhatWouldNotReadBackAsWritten) {
    struct Case {
        QString version;
        QString name;
    };
    const Case cases[] = {
        {QStringLiteral("1.0\npath: evil.zip"), QString()},
        {QStringLiteral("1.0 # note"), QString()},
        {QString(), QString()},
        {QStringLiteral("1.0"), QStringLiteral("../kelpa.zip")},
        {QStringLiteral("1.0"), QStringLiteral("kelpa.dmg")},
    };
    for (const Case& c : cases) {
        QStringList arguments{QStringLiteral("--version"), c.version, QStringLiteral("--output"), output,
                              QStringLiteral("--app"), bundle};
        if (!c.name.isEmpty()) arguments << QStringLiteral("--name") << c.name;
        EXPECT_NE(publish(arguments).exitCode, 0) << c.version.toStdString() << " " << c.name.toStdString();
        EXPECT_FALSE(QFileInfo::exists(output + QStringLiteral("/latest-mac.yml")));
    }
    // A folder that is not the application bundle is refused too.
    EXPECT_NE(publish({QStringLiteral("--version"), QStringLiteral("1.0"), QStringLiteral("--output"), output,
                       QStringLiteral("--app"), work.filePath(QStringLiteral("in"))})
                  .exitCode,
              0);
    EXPECT_TRUE(publish::isPublishableVersion(QStringLiteral("10.2.3+build_7")));
}

}  // namespace
