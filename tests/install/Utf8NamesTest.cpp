// File names in UTF-8 arrive as they are whatever locale the installer itself runs in.
#include "InstallFixture.h"

#include <QFile>

#include <cstdlib>

namespace kelpa::test {
namespace {

// Sets a variable of the process environment for its lifetime, then restores the old value.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const QByteArray& value)
        : m_name(name), m_had(qEnvironmentVariableIsSet(name)) {
        // The old value has to be read before qputenv overwrites it. qgetenv returns an empty
        // array both for an unset variable and for one set to nothing, so m_had is what lets the
        // destructor tell the two apart.
        m_old = qgetenv(name);
        qputenv(name, value);
    }
    ~ScopedEnvironment() {
        if (m_had)
            qputenv(m_name, m_old);
        else
            qunsetenv(m_name);
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    // Only the pointer is kept, so the name must outlive the object; the string literals used
    // below do.
    const char* m_name;
    bool m_had;
    QByteArray m_old;
};

using Utf8Names = InstallFixture;

TEST_F(Utf8Names, ArchiveWithUtf8NamesInstallsUnderTheCLocale) {
    const QString name = QStringLiteral("kelpa.app/Contents/Resources/Grüße-日本語-ñ.txt");
    std::vector<ZipEntry> entries = bundleEntries();
    entries.push_back(ZipEntry::directory(QStringLiteral("kelpa.app/Contents/Resources/Ordner-é/")));
    entries.push_back(ZipEntry::file(name, "utf-8"));
    const QString zip = archive(QStringLiteral("release.zip"), entries);

    // The bundle is not removed between the passes, so the POSIX pass installs over the one the C
    // pass left.
    for (const char* locale : {"C", "POSIX"}) {
        SCOPED_TRACE(locale);
        // LC_ALL outranks LANG and the other LC_ variables, so a UTF-8 locale set outside the test
        // cannot reach a process started during the installation. Both objects end with the pass,
        // also when the ASSERT below returns early, and the old values come back then.
        const ScopedEnvironment all("LC_ALL", locale);
        const ScopedEnvironment lang("LANG", locale);
        ASSERT_EQ(describe(install(zip)), "ok");
        const QString installed = dependencies.applicationsDirectory + QLatin1Char('/') + name;
        EXPECT_TRUE(QFile::exists(installed)) << installed.toStdString();
        EXPECT_TRUE(QFile::exists(dependencies.applicationsDirectory +
                                  QStringLiteral("/kelpa.app/Contents/Resources/Ordner-é")));
        EXPECT_EQ(leftovers(), QStringList{});
    }
}

}  // namespace
}  // namespace kelpa::test
