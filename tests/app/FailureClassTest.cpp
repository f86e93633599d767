// Every way the flow ends, as its class and the program's exit status.
#include "app/FailureClass.h"
#include "flow/ReleaseSignatureError.h"

#include <gtest/gtest.h>

namespace kelpa {
namespace {

// One row: the state the flow was in last and the status expected for it. GoogleTest takes name as
// the suffix of the generated test's name, so it must be unique and hold only letters, digits and
// underscores.
struct EndCase {
    const char* name;
    InstallState last;
    int status;
};

InstallState failedWith(const InstallerError& error) {
    return InstallState::failed(error);
}

class ExitStatusTest : public ::testing::TestWithParam<EndCase> {};

TEST_P(ExitStatusTest, EachEndHasItsStatus) {
    EXPECT_EQ(exitStatusFor(GetParam().last), GetParam().status);
}

// The cause inside the ReleaseUnverified row. downloadFailed alone does not settle the status:
// with this cause it is 6, with badServerResponse 5 and with timedOut 7.
const auto signature = std::make_shared<ReleaseSignatureError>(ReleaseSignatureError::Check::unverified);

// States that are no end of their own, whether idle, waiting or downloading, all give 10, and only
// completed gives 0. Different errors may share a status: the older system and the unsupported
// chip both give 2, a failed extraction and a refused copy both give 9.
INSTANTIATE_TEST_SUITE_P(
    Ends, ExitStatusTest,
    ::testing::Values(
        EndCase{"Installed", InstallState::completed(), 0},
        EndCase{"OlderSystem", failedWith(InstallerError::unsupportedMacOSVersion()), 2},
        EndCase{"NoArmProcessor", failedWith(InstallerError::unsupportedChip()), 2},
        EndCase{"NoNetwork", failedWith(InstallerError::noNetwork()), 3},
        EndCase{"NotEnoughSpace", failedWith(InstallerError::insufficientDiskSpace(10)), 4},
        EndCase{"ManifestServer", failedWith(InstallerError::serverUnreachable()), 5},
        EndCase{"ArchiveErrorStatus",
                failedWith(InstallerError::downloadFailed(urlError(UrlErrorCode::badServerResponse))), 5},
        EndCase{"ReleaseUnverified", failedWith(InstallerError::downloadFailed(signature)), 6},
        EndCase{"TransferTimedOut", failedWith(InstallerError::downloadFailed(urlError(UrlErrorCode::timedOut))), 7},
        EndCase{"DigestMismatch", failedWith(InstallerError::checksumMismatch()), 8},
        EndCase{"Extraction", failedWith(InstallerError::extractionFailed()), 9},
        EndCase{"CopyRefused", failedWith(InstallerError::copyToApplicationsFailed(posixError(EACCES))), 9},
        EndCase{"QuitWhileDownloading", InstallState::downloading({1, 2, 0, {}}, QStringLiteral("2.0")), 10},
        EndCase{"QuitWhileWaitingForTheNetwork", InstallState::waitingForNetwork(std::nullopt), 10},
        EndCase{"QuitBeforeAnything", InstallState::idle(), 10}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace kelpa
