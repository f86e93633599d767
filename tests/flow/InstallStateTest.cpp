/*
 * Pins down the value semantics of the flow's states and errors without running a flow. Tables
 * cover the bar position of the states and the equality of states and errors; single tests cover
 * copying, the texts an error gives and the conversion to and from a general error. The values are
 * built through the named factories, and one shared transport error serves as the wrapped cause in
 * the equality and copy tests, so that identity can be compared as well.
 */
#include "flow/InstallState.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

using namespace kelpa;

namespace {

// The remaining members stay zero and empty: the tests here vary the byte counts alone.
DownloadProgress progress(qint64 written, qint64 total) {
    return {written, total, 0, {}};
}

struct ProgressCase {
    std::string name;
    InstallState state;
    double value;
};

class ProgressValueTest : public ::testing::TestWithParam<ProgressCase> {};

TEST_P(ProgressValueTest, IsTheBarPosition) {
    // Expected values such as 0.95 * 0.75 have no exact binary form, so the comparison allows the
    // few units in the last place that EXPECT_DOUBLE_EQ grants.
    EXPECT_DOUBLE_EQ(GetParam().state.progressValue(), GetParam().value);
}

const InstallerError someError = InstallerError::serverUnreachable();

// The transfer fills the first 95 percent of the bar: 50 of 100 bytes give 0.5 * 0.95 = 0.475. A
// total of zero or below gives 0 rather than a division. Counts past the total are not cut off, so
// 150 of 100 gives 1.425 and whoever draws the bar must expect values above 1. Waiting for the
// network gives 0 even when progress is stored, while resuming shows the stored share.
INSTANTIATE_TEST_SUITE_P(
    States, ProgressValueTest,
    ::testing::Values(
        ProgressCase{"DownloadingHalfOfOneHundred", InstallState::downloading(progress(50, 100), {}), 0.475},
        ProgressCase{"DownloadingWithoutTotal", InstallState::downloading(progress(5000, 0), {}), 0},
        ProgressCase{"DownloadingWithNegativeTotal", InstallState::downloading(progress(5000, -1), {}), 0},
        ProgressCase{"DownloadingPastTheTotalIsUnclamped", InstallState::downloading(progress(150, 100), {}), 1.425},
        ProgressCase{"DownloadingLargeCounts",
                     InstallState::downloading(progress(3'000'000'000'000, 4'000'000'000'000), {}), 0.7125},
        ProgressCase{"ResumingWithProgress", InstallState::resuming(progress(25, 100)), 0.2375},
        ProgressCase{"ResumingWithoutProgress", InstallState::resuming(std::nullopt), 0},
        ProgressCase{"WaitingForNetworkWithProgress", InstallState::waitingForNetwork(progress(50, 100)), 0},
        ProgressCase{"Verifying", InstallState::verifying(), 0.95},
        ProgressCase{"Installing", InstallState::installing(), 0.96},
        ProgressCase{"Completed", InstallState::completed(), 1.0}, ProgressCase{"Idle", InstallState::idle(), 0},
        ProgressCase{"Initializing", InstallState::initializing(), 0},
        ProgressCase{"CheckingSystem", InstallState::checkingSystem(), 0},
        ProgressCase{"CheckingNetwork", InstallState::checkingNetwork(), 0},
        ProgressCase{"CheckingDisk", InstallState::checkingDisk(), 0},
        ProgressCase{"CheckingExistingInstall", InstallState::checkingExistingInstall(), 0},
        ProgressCase{"FetchingRelease", InstallState::fetchingRelease(), 0},
        ProgressCase{"Failed", InstallState::failed(someError), 0}),
    [](const auto& row) { return row.param.name; });

// The name becomes the suffix of the test's name, so it must be unique in its table and consist of
// letters, digits or underscores.
struct EqualityCase {
    std::string name;
    InstallState a;
    InstallState b;
    bool equal;
};

class StateEqualityTest : public ::testing::TestWithParam<EqualityCase> {};

TEST_P(StateEqualityTest, ComparesCasesAndOnlyTheFailedPayload) {
    EXPECT_EQ(GetParam().a == GetParam().b, GetParam().equal);
    EXPECT_EQ(GetParam().b == GetParam().a, GetParam().equal);
}

// One object shared by the wrapping errors below, so that two failures can hold the very same
// cause and still be expected to differ.
const ErrorPtr transportError = urlError(UrlErrorCode::networkConnectionLost);

// Progress and version are left out of the comparison: a download at 1 of 2 bytes equals one at 7
// of 9, so equality cannot tell whether progress has moved on. Failures compare their errors, so
// 100 and 101 available bytes differ.
INSTANTIATE_TEST_SUITE_P(
    States, StateEqualityTest,
    ::testing::Values(EqualityCase{"DownloadingWhateverThePayload",
                                   InstallState::downloading(progress(1, 2), QStringLiteral("1.0")),
                                   InstallState::downloading(progress(7, 9), QStringLiteral("2.0")), true},
                      EqualityCase{"ResumingWhateverThePayload", InstallState::resuming(progress(1, 2)),
                                   InstallState::resuming(std::nullopt), true},
                      EqualityCase{"WaitingWhateverThePayload", InstallState::waitingForNetwork(std::nullopt),
                                   InstallState::waitingForNetwork(progress(3, 4)), true},
                      EqualityCase{"SamePayloadFreeCase", InstallState::verifying(), InstallState::verifying(), true},
                      EqualityCase{"DifferentCases", InstallState::verifying(), InstallState::installing(), false},
                      EqualityCase{"DownloadingIsNotResuming", InstallState::downloading(progress(1, 2), {}),
                                   InstallState::resuming(progress(1, 2)), false},
                      EqualityCase{"FailedWithEqualErrors", InstallState::failed(InstallerError::noNetwork()),
                                   InstallState::failed(InstallerError::noNetwork()), true},
                      EqualityCase{"FailedWithDifferentErrors", InstallState::failed(InstallerError::noNetwork()),
                                   InstallState::failed(InstallerError::networkTimeout()), false},
                      EqualityCase{"FailedWithDifferentAmounts",
                                   InstallState::failed(InstallerError::insufficientDiskSpace(100)),
                                   InstallState::failed(InstallerError::insufficientDiskSpace(101)), false},
                      EqualityCase{"FailedIsNotIdle", InstallState::failed(InstallerError::noNetwork()),
                                   InstallState::idle(), false}),
    [](const auto& row) { return row.param.name; });

TEST(InstallStateTest, FailedWithAWrappedErrorIsNotEqualEvenToItself) {
    const InstallState state = InstallState::failed(InstallerError::downloadFailed(transportError));
    // As with NaN, comparing the object with itself gives false, so code looking for a failed
    // state has to ask kind() and cannot rely on ==.
    EXPECT_FALSE(state == state);
    const InstallState copy = InstallState::failed(InstallerError::copyToApplicationsFailed(transportError));
    EXPECT_FALSE(copy == copy);
}

TEST(InstallStateTest, CopiesAreIndependentAndShareTheUnderlyingError) {
    InstallState original = InstallState::downloading(progress(1, 10), QStringLiteral("1.0"));
    const InstallState copy = original;
    // Assigning over the source must leave the earlier copy in its downloading state with version
    // 1.0.
    original = InstallState::failed(InstallerError::downloadFailed(transportError));
    EXPECT_EQ(copy.version(), QStringLiteral("1.0"));
    const InstallState failedCopy = original;
    // Compared by address, since wrapped failures do not compare equal: the copy holds the same
    // cause object, not a duplicate.
    EXPECT_EQ(failedCopy.error()->underlying().get(), transportError.get());
}

struct ErrorEqualityCase {
    std::string name;
    InstallerError a;
    InstallerError b;
    bool equal;
};

class ErrorEqualityTest : public ::testing::TestWithParam<ErrorEqualityCase> {};

TEST_P(ErrorEqualityTest, Compares) {
    EXPECT_EQ(GetParam().a == GetParam().b, GetParam().equal);
}

// The disk space error compares its amount, errors without a payload compare by kind, and the two
// kinds that wrap a cause come out unequal even when both sides hold the same pointer.
INSTANTIATE_TEST_SUITE_P(
    Errors, ErrorEqualityTest,
    ::testing::Values(ErrorEqualityCase{"SameAmount", InstallerError::insufficientDiskSpace(100),
                                        InstallerError::insufficientDiskSpace(100), true},
                      ErrorEqualityCase{"OtherAmount", InstallerError::insufficientDiskSpace(100),
                                        InstallerError::insufficientDiskSpace(101), false},
                      ErrorEqualityCase{"SamePayloadFreeCase", InstallerError::checksumMismatch(),
                                        InstallerError::checksumMismatch(), true},
                      ErrorEqualityCase{"CasesWithTheSameTexts", InstallerError::noNetwork(),
                                        InstallerError::networkTimeout(), false},
                      ErrorEqualityCase{"DownloadFailedSameUnderlying", InstallerError::downloadFailed(transportError),
                                        InstallerError::downloadFailed(transportError), false},
                      ErrorEqualityCase{"CopyFailedSameUnderlying",
                                        InstallerError::copyToApplicationsFailed(transportError),
                                        InstallerError::copyToApplicationsFailed(transportError), false},
                      ErrorEqualityCase{"WrappedAgainstPayloadFree", InstallerError::downloadFailed(transportError),
                                        InstallerError::noNetwork(), false}),
    [](const auto& row) { return row.param.name; });

TEST(InstallerErrorTest, DiskSpaceAmountAppearsInNoText) {
    // These amounts make the two errors unequal, yet the texts must be the same; the amount is
    // read through available().
    const InstallerError a = InstallerError::insufficientDiskSpace(100);
    const InstallerError b = InstallerError::insufficientDiskSpace(101);
    EXPECT_EQ(a.message(), b.message());
    EXPECT_EQ(a.title(), b.title());
    EXPECT_EQ(a.available(), 100);
}

TEST(InstallerErrorTest, DownloadFailedSaysWhatTheUnderlyingErrorSays) {
    const ErrorPtr offline = urlError(UrlErrorCode::notConnectedToInternet);
    const InstallerError error = InstallerError::downloadFailed(offline);
    // downloadFailed borrows its text from the cause, and the state's status line passes it on, so
    // the accessors here give one and the same sentence.
    EXPECT_EQ(error.message(), offline->localizedDescription());
    EXPECT_EQ(error.localizedDescription(), error.message());
    EXPECT_EQ(error.errorDescription(), error.message());
    EXPECT_EQ(InstallState::failed(error).statusText(), offline->localizedDescription());
}

TEST(InstallerErrorTest, CopyFailedDoesNotShowTheUnderlyingError) {
    const ErrorPtr refused = posixError(EACCES, QStringLiteral("cp"));
    const InstallerError error = InstallerError::copyToApplicationsFailed(refused);
    // A refused copy gives the text of permissionDenied; the description of the cp call stays out
    // of the message.
    EXPECT_EQ(error.message(), InstallerError::permissionDenied().message());
    EXPECT_FALSE(error.message().contains(refused->localizedDescription()));
}

TEST(InstallerErrorTest, TravelsAsAnErrorAndIsRecognisedAgain) {
    // toError() hands the value over as a general ErrorPtr, and asInstallerError() finds it again
    // with kind and amount intact. For an error of another type it gives null, so its result must
    // be checked before use.
    const ErrorPtr error = InstallerError::insufficientDiskSpace(42).toError();
    const InstallerError* own = asInstallerError(error);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->kind(), InstallerError::Kind::insufficientDiskSpace);
    EXPECT_EQ(own->available(), 42);
    EXPECT_EQ(error->localizedDescription(), own->message());
    EXPECT_EQ(asInstallerError(transportError), nullptr);
}

}  // namespace
