#pragma once

#include "flow/ReleaseInfo.h"
#include "platform/URLSessionDataTasking.h"
#include "support/Result.h"

#include <QCoroTask>
#include <QUrl>

#include <memory>

namespace kelpa {

// Fetches the release manifest at feedURL and parses it against the feed's directory. Fails with the
// session's transport error unchanged, InstallerError::serverUnreachable when the body is not valid
// UTF-8, or the parser's ParseError unchanged. The response status and headers are not looked at:
// an error page is parsed like any other body. Resumes on the calling thread (see the session's
// thread rule); keeps no state between calls. Holds the session and its own copy of the URL until it
// ends, so neither needs to outlive the caller's reference.
QCoro::Task<Result<ReleaseInfo>> fetchReleaseInfo(std::shared_ptr<URLSessionDataTasking> session, QUrl feedURL);

// The feed URL without its last path component: https://host/download/latest-mac.yml gives
// https://host/download/.
QUrl releaseBaseURL(const QUrl& feedURL);

}  // namespace kelpa
