#pragma once

#include <QString>

#include <optional>

namespace kelpa {

// The program of an application bundle: "Contents/MacOS/" plus the name its "Contents/Info.plist"
// gives as CFBundleExecutable. None when the file cannot be read, has no such name, or the name is
// not one plain file name (a path, "." or "..") that would lead outside "Contents/MacOS".
std::optional<QString> bundleExecutablePath(const QString& bundlePath);

}  // namespace kelpa
