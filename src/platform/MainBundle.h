#pragma once

#include <QString>

namespace kelpa {

// The folder of the running program's application bundle: for a program at
// ".../Kelpa Installer.app/Contents/MacOS/kelpa-installer" the "Kelpa Installer.app" folder; for a
// program outside a bundle the folder that holds it. Needs the application object.
QString mainBundlePath();

// The same rule for any program path.
QString bundlePathForExecutable(const QString& executablePath);

// The information property list of the installer's own bundle: the program runs from
// "<bundle>.app/Contents/MacOS/", and the list is "Contents/Info.plist" beside that folder.
// The path is returned whether or not the file exists. Any thread, once the application object exists.
QString mainBundleInfoPlistPath();

}  // namespace kelpa
