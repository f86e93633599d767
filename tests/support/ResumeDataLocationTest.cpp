// The stored resume data's file name: a later run, and the installer's clean-up, find it there.
#include "support/ResumeDataLocation.h"

#include <gtest/gtest.h>

namespace kelpa {
namespace {

TEST(ResumeDataLocationTest, IsTheFileOfTheInstallersFolderInTheCachesFolder) {
    EXPECT_EQ(resumeDataFilePath(QStringLiteral("/home/ada/.cache")),
              QStringLiteral("/home/ada/.cache/kelpa-installer/download_resume.data"));
}

}  // namespace
}  // namespace kelpa
