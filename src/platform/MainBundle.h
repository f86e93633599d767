#pragma once

#include <QString>

namespace kelpa {

// The information property list of the installer's own bundle: the program runs from
// "<bundle>.app/Contents/MacOS/", and the list is "Contents/Info.plist" beside that folder.
// The path is returned whether or not the file exists. Any thread, once the application object exists.
QString mainBundleInfoPlistPath();

}  // namespace kelpa
