#pragma once

#include "support/Result.h"

#include <QString>

namespace kelpa::publish {

// What the installer reads from the bundle it installs: the version its window and the manifest
// show, and the program it launches.
struct BundleFacts {
    QString version;     // CFBundleShortVersionString of Contents/Info.plist
    QString executable;  // CFBundleExecutable: the program Contents/MacOS/NAME
};

// Checks that a bundle folder is one the installer can install and launch: Contents/Info.plist is a
// property list naming a version and a program that is an executable file in Contents/MacOS. Fails
// with a message naming what is missing.
Result<BundleFacts> inspectBundle(const QString& bundleDir);

// The same for the one bundle folder ("NAME.app") at the top of a ZIP, which is extracted into a
// temporary folder to be read. A ZIP with no bundle there, or more than one, is refused: the
// installer takes the first it finds.
Result<BundleFacts> inspectZippedBundle(const QString& zipPath);

}  // namespace kelpa::publish
