#pragma once

#include <QString>

namespace kelpa {

// The folder of the running program's application bundle: for a program at
// ".../Kelpa Installer.app/Contents/MacOS/kelpa-installer" the "Kelpa Installer.app" folder; for a
// program outside a bundle the folder that holds it. Needs the application object.
QString mainBundlePath();

// The same rule for any program path.
QString bundlePathForExecutable(const QString& executablePath);

// The information property list of the installer's own bundle, "Contents/Info.plist" inside
// mainBundlePath(); returned whether or not the file exists. Needs the application object.
QString mainBundleInfoPlistPath();

}  // namespace kelpa
