// No descriptor of the installer reaches a child: run real children while a download connection is
// open and read what they hold.
#include "DownloadFixture.h"

#include "platform/ProcessRunner.h"

#include <QProcess>

namespace kelpa {
namespace {

using namespace test;
using namespace std::chrono_literals;

constexpr qint64 heldBytes = 256 * 1024;

class ChildDescriptorsTest : public DownloadFixture {
protected:
    // Starts a download that stays open after heldBytes bytes, and waits until they arrived.
    std::shared_ptr<DownloadManager> openDownload() {
        ScriptedResponse response = archiveResponse(archiveBytes(4 * heldBytes));
        response.stallAfterBodyBytes = heldBytes;
        server.route("/a.zip", response);
        auto manager = makeManager();
        startInBackground(*manager, server.url(QStringLiteral("/a.zip")));
        EXPECT_TRUE(spinUntil([&] { return !progress.empty() && progress.back().bytesWritten == heldBytes; }, 20s));
        return manager;
    }

    // Where the child writes its list; named in the environment it inherits.
    QString listFile(const char* name) {
        const QString path = temporaryPath() + QStringLiteral("/list-") + QLatin1String(name);
        qputenv("KELPA_DESCRIPTOR_LIST", QFile::encodeName(path));
        return path;
    }

    // The descriptor lines the child wrote, once the file is there (bounded).
    static QStringList listed(const QString& path) {
        if (!spinUntil([&] { return QFile::exists(path); }, 10s)) return {QStringLiteral("no list")};
        return QString::fromUtf8(readAll(path)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    static QStringList numbers(const QStringList& lines) {
        QStringList result;
        for (const QString& line : lines) result << line.section(QLatin1Char(' '), 0, 0);
        result.sort();
        return result;
    }

    const QString lister = QStringLiteral(KELPA_DESCRIPTOR_LISTER);
};

TEST_F(ChildDescriptorsTest, ChildrenHoldOnlyStandardDescriptorsWhileADownloadIsOpen) {
    const auto manager = openDownload();
    const QStringList standard{QStringLiteral("0"), QStringLiteral("1"), QStringLiteral("2")};

    const QString waited = listFile("runner");
    const Result<int> status = systemProcessRunner()->run(lister, {});
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    const QStringList fromRunner = listed(waited);
    EXPECT_EQ(numbers(fromRunner), standard) << fromRunner.join(u'\n').toStdString();

    const QString launched = listFile("launcher");
    ASSERT_TRUE(systemApplicationLauncher()->launchDetached(lister, temporaryPath()));
    const QStringList fromLauncher = listed(launched);
    EXPECT_EQ(numbers(fromLauncher), standard) << fromLauncher.join(u'\n').toStdString();
}

// The download's own descriptors are close-on-exec, so even a child started by a means that closes
// nothing (here Qt's process class) gets no socket of it.
TEST_F(ChildDescriptorsTest, DownloadSocketsAreCloseOnExec) {
    const auto manager = openDownload();
    const QString path = listFile("qprocess");
    QProcess child;
    child.start(lister, {});
    ASSERT_TRUE(child.waitForFinished(10000));
    const QStringList lines = listed(path);
    for (const QString& line : lines) EXPECT_FALSE(line.contains(QStringLiteral("socket:"))) << line.toStdString();
}

// The launcher reports a program that cannot start.
TEST_F(ChildDescriptorsTest, LauncherReportsAProgramThatCannotStart) {
    EXPECT_FALSE(
        systemApplicationLauncher()->launchDetached(temporaryPath() + QStringLiteral("/missing"), temporaryPath()));
    EXPECT_FALSE(
        systemApplicationLauncher()->launchDetached(lister, temporaryPath() + QStringLiteral("/no-such-folder")));
}

}  // namespace
}  // namespace kelpa
