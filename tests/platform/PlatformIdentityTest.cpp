// The machine identifier that stands in for the platform UUID, the system's version text and the
// installer's own bundle, on real files.
#include "platform/MainBundle.h"
#include "platform/PlatformUUID.h"
#include "platform/SystemVersionText.h"

#include <QFile>
#include <QSysInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>
#include <vector>

using namespace kelpa;

namespace {

// A failed ASSERT leaves only this function, so the calling test is marked as failed but runs on.
// The bytes reach the disk when the QFile is destroyed on return, before the caller reads them.
void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

}  // namespace

TEST(PlatformUUID, TheFirstWellFormedMachineIdFile) {
    struct Case {
        const char* name;
        // {} makes a null array and "" an empty one that is not null, so a missing file and an
        // empty file are separate cases.
        QByteArray first;  // null: no file
        QByteArray second;
        std::optional<QString> expected;
    };
    // 32 hexadecimal digits, the length a well-formed identifier needs. Capital letters are
    // accepted too and come back unchanged.
    const QString id = QStringLiteral("0f1e2d3c4b5a69788796a5b4c3d2e1f0");
    const std::vector<Case> cases = {
        {"one line", id.toLatin1() + '\n', {}, id},
        {"no line end", id.toLatin1(), {}, id},
        {"missing, then the second",
         {},
         "ABCDEF0123456789abcdef0123456789\n",
         QStringLiteral("ABCDEF0123456789abcdef0123456789")},
        {"empty, then the second", "", id.toLatin1() + '\n', id},
        {"first boot placeholder", "uninitialized\n", {}, std::nullopt},
        {"too short", "0f1e2d3c\n", {}, std::nullopt},
        {"none", {}, {}, std::nullopt},
    };
    for (const Case& c : cases) {
        // A new folder for each case, so a file written for one can't answer for the next.
        QTemporaryDir caseDir;
        const QString first = caseDir.filePath(QStringLiteral("etc-machine-id"));
        const QString second = caseDir.filePath(QStringLiteral("dbus-machine-id"));
        if (!c.first.isNull()) writeFile(first, c.first);
        if (!c.second.isNull()) writeFile(second, c.second);
        EXPECT_EQ(platformUUID({first, second}), c.expected) << c.name;
    }
}

TEST(PlatformUUID, EtcMachineIdComesFirst) {
    // value(0) gives an empty string for an empty list, so the check fails instead of reading out
    // of range.
    EXPECT_EQ(defaultMachineIdFiles().value(0), QStringLiteral("/etc/machine-id"));
}

TEST(SystemVersionText, DistributionAndKernel) {
    const QString text = systemVersionText();
    // Only the start and the end are checked, so text between the product name and the kernel part
    // would pass.
    EXPECT_TRUE(text.startsWith(QSysInfo::prettyProductName())) << text.toStdString();
    EXPECT_TRUE(text.endsWith(QStringLiteral(" (Linux ") + QSysInfo::kernelVersion() + QLatin1Char(')')))
        << text.toStdString();
}

TEST(MainBundle, InfoPlistInsideTheBundlesContents) {
    EXPECT_EQ(mainBundleInfoPlistPath(), mainBundlePath() + QStringLiteral("/Contents/Info.plist"));
}
