#pragma once

#include <QString>

namespace kelpa {

// Where the download keeps its stored resume data: "download_resume.data" in the folder
// "kelpa-installer" of the given caches folder. The download's store writes and reads it there; the
// installer service removes it with the archive. Any thread.
QString resumeDataFilePath(const QString& cachesDirectory);

}  // namespace kelpa
