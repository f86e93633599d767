/*
 * Joins the path as text; it neither creates nor checks the folder.
 */
#include "ResumeDataLocation.h"

namespace kelpa {

QString resumeDataFilePath(const QString& cachesDirectory) {
    return cachesDirectory + QStringLiteral("/kelpa-installer/download_resume.data");
}

}  // namespace kelpa
