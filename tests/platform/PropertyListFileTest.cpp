// Property-list files from outside: only a regular file, opened without following a link, bounded.
#include "platform/PropertyListFile.h"

#include "testing/PropertyListText.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace kelpa;
using kelpa::test::plist;

namespace {

TEST(PropertyListFile, AMissingFileFailsWithThePosixError) {
    QTemporaryDir dir;
    const auto value = readPropertyListFile(dir.filePath(QStringLiteral("Info.plist")));
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error()->domain(), QString::fromLatin1(ErrorDomain::posix));
}

TEST(PropertyListFile, ReadsAFile) {
    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("Info.plist")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(plist("<dict><key>CFBundleShortVersionString</key><string>1.2.3</string></dict>"));
    file.close();
    const auto value = readPropertyListFile(file.fileName());
    ASSERT_TRUE(value);
    EXPECT_EQ(value->toMap().value(QStringLiteral("CFBundleShortVersionString")).toString(), QStringLiteral("1.2.3"));
}

// What a hostile bundle may put at Info.plist: a link to /dev/zero (which was read until 2.1 GB), a
// link to a good file, a FIFO (an open would wait for a writer), a folder, a 2 MiB file. None is a
// property list; none is read beyond the bound.
TEST(PropertyListFile, OnlyABoundedRegularFileIsRead) {
    QTemporaryDir dir;
    const QString good = dir.filePath(QStringLiteral("good.plist"));
    QFile file(good);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(plist("<string>x</string>"));
    file.close();
    const QByteArray big = dir.filePath(QStringLiteral("big.plist")).toLocal8Bit();
    QFile bigFile(QString::fromLocal8Bit(big));
    ASSERT_TRUE(bigFile.open(QIODevice::WriteOnly));
    bigFile.write(plist("<string>") + QByteArray(2 * 1024 * 1024, 'a') + "</string></plist>");
    bigFile.close();
    auto at = [&](const char* name) { return dir.filePath(QString::fromLatin1(name)); };
    ASSERT_EQ(::symlink("/dev/zero", at("zero.plist").toLocal8Bit().constData()), 0);
    ASSERT_EQ(::symlink(good.toLocal8Bit().constData(), at("link.plist").toLocal8Bit().constData()), 0);
    ASSERT_EQ(::mkfifo(at("fifo.plist").toLocal8Bit().constData(), 0600), 0);
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("folder.plist")));

    ASSERT_TRUE(readPropertyListFile(good).ok());
    // Exactly at the bound, 1 MiB, it is still read; a byte more is not.
    const QByteArray prefix = "<plist><string>";
    const QByteArray suffix = "</string></plist>";
    QFile atBound(at("bound.plist"));
    ASSERT_TRUE(atBound.open(QIODevice::WriteOnly));
    atBound.write(prefix + QByteArray(1024 * 1024 - prefix.size() - suffix.size(), 'a') + suffix);
    atBound.close();
    EXPECT_TRUE(readPropertyListFile(atBound.fileName()).ok());
    QFile pastBound(at("past-bound.plist"));
    ASSERT_TRUE(pastBound.open(QIODevice::WriteOnly));
    pastBound.write(prefix + QByteArray(1024 * 1024 + 1 - prefix.size() - suffix.size(), 'a') + suffix);
    pastBound.close();
    struct Case {
        const char* name;
        const char* domain;
    };
    const Case cases[] = {
        {"zero.plist", ErrorDomain::posix},  // ELOOP
        {"link.plist", ErrorDomain::posix}, {"fifo.plist", "PropertyList"},       {"folder.plist", "PropertyList"},
        {"big.plist", "PropertyList"},      {"past-bound.plist", "PropertyList"}, {"/dev/zero", "PropertyList"},
    };
    for (const Case& c : cases) {
        const QString path = c.name[0] == '/' ? QString::fromLatin1(c.name) : at(c.name);
        const auto value = readPropertyListFile(path);
        ASSERT_FALSE(value) << c.name;
        EXPECT_EQ(value.error()->domain(), QLatin1String(c.domain)) << c.name;
    }
    EXPECT_EQ(readPropertyListFile(at("zero.plist")).error()->code(), ELOOP);
}

}  // namespace
