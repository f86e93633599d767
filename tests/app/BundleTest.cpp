// The bundle the build makes: the program in Contents/MacOS, Info.plist with the project's version,
// and the icon and text tables in Resources, found the way the running program finds them.
#include "WidgetTestSupport.h"

#include "analytics/AnalyticsIdentity.h"
#include "install/FilenameParser.h"
#include "platform/MainBundle.h"
#include "platform/PropertyListFile.h"
#include "support/Text.h"
#include "support/Translations.h"

#include <QFileInfo>
#include <QImage>

#include <gtest/gtest.h>

namespace kelpa {
namespace {

const QString bundle = QStringLiteral(KELPA_BUNDLE_DIR);

TEST(BundleTest, HoldsTheProgramAndItsInformation) {
    EXPECT_TRUE(bundle.endsWith(QLatin1String("/Kelpa Installer.app")));
    const QString program = bundle + QLatin1String("/Contents/MacOS/kelpa-installer");
    EXPECT_TRUE(QFileInfo(program).isExecutable());
    EXPECT_EQ(bundlePathForExecutable(program), bundle);

    const Result<QVariant> plist = readPropertyListFile(bundle + QLatin1String("/Contents/Info.plist"));
    ASSERT_TRUE(plist.ok());
    const QVariantMap info = plist->toMap();
    EXPECT_EQ(info.value(QStringLiteral("CFBundleShortVersionString")).toString(),
              QStringLiteral(KELPA_INSTALLER_VERSION));
    EXPECT_EQ(info.value(QStringLiteral("CFBundleExecutable")).toString(), QStringLiteral("kelpa-installer"));
    EXPECT_EQ(info.value(QStringLiteral("CFBundleName")).toString(), QStringLiteral("Kelpa Installer"));
    EXPECT_EQ(info.value(QStringLiteral("CFBundleIconFile")).toString(), QStringLiteral("appicon"));

    // What the analytics and the campaign detection read from it.
    EXPECT_EQ(readInstallerVersion(bundle + QLatin1String("/Contents/Info.plist")),
              QStringLiteral(KELPA_INSTALLER_VERSION));
    EXPECT_EQ(FilenameParser::bundleName(bundle), QStringLiteral("Kelpa Installer"));
}

TEST(BundleTest, ResourcesHoldTheIconAndTheTextTables) {
    const QString resources = bundle + QLatin1String("/Contents/Resources");
    const QImage icon(resources + QLatin1String("/appicon.png"));
    ASSERT_FALSE(icon.isNull());
    EXPECT_EQ(icon.size(), QSize(128, 128));
    // Drawn, not blank: the sea at the top differs from the sea at the bottom.
    EXPECT_NE(icon.pixelColor(5, 5), icon.pixelColor(5, 122));

    ASSERT_TRUE(installTranslations(QLocale(QLocale::English), resources));
    EXPECT_EQ(localized("window_title"), QStringLiteral("kelpa Installer"));
    ASSERT_TRUE(installTranslations(QLocale(QLocale::Chinese, QLocale::China), resources));
    EXPECT_NE(localized("stub_completed"), QStringLiteral("stub_completed"));
    removeTranslations();
    EXPECT_FALSE(installTranslations(QLocale(QLocale::English), resources + QLatin1String("/missing")));
}

}  // namespace
}  // namespace kelpa
