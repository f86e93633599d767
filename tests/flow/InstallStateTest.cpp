#include "flow/InstallState.h"

#include <gtest/gtest.h>

using namespace kelpa;

TEST(InstallStateTest, DownloadingHalfWayIsFourTenths) {
    EXPECT_DOUBLE_EQ(InstallState::downloading({50, 100, 0, {}}, QStringLiteral("1.0")).progressValue(), 0.4);
}
