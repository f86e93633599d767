#pragma once

#include "flow/ReleaseInfo.h"
#include "platform/URLSessionDataTasking.h"
#include "support/Result.h"

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QUrl>

#include <memory>

namespace kelpa {

// Fetches the release manifest at feedURL and parses it against the feed's directory. Fails with the
// session's transport error unchanged, InstallerError::serverUnreachable when the body is not valid
// UTF-8, or the parser's ParseError unchanged. Without release keys the response status and headers
// are not looked at: an error page is parsed like any other body. Resumes on the calling thread (see the
// session's thread rule); keeps no state between calls. Holds the session and its own copies of the
// arguments until it ends, so none needs to outlive the caller's reference.
//
// With release keys (raw 32-byte Ed25519 public keys), a manifest answered with an error status fails
// with InstallerError::serverUnreachable, and otherwise the signature at releaseSignatureURL() is
// fetched right after it, with the same request rules, and checked over the manifest's exact bytes
// before anything is decoded or parsed. A signature that does not come (a transport
// failure passes through unchanged; an error status counts as missing), is malformed, or that no key
// verifies fails the call with ReleaseSignatureError and a log line naming the check. Without keys
// no signature is asked for.
//
// Every failed call leaves one log line (category "ReleaseFetch") with the URL and the reason: the
// transport failure by name and code ("host not found", "server certificate not trusted", "timed
// out", ...), the status of an error answer, or why a body that came is no manifest, with its status.
QCoro::Task<Result<ReleaseInfo>> fetchReleaseInfo(std::shared_ptr<URLSessionDataTasking> session, QUrl feedURL,
                                                  QList<QByteArray> releaseKeys = {});

// The signature beside the manifest: the feed URL with ".sig" added to its path.
QUrl releaseSignatureURL(const QUrl& feedURL);

// The feed URL without its last path component: https://host/download/latest-mac.yml gives
// https://host/download/.
QUrl releaseBaseURL(const QUrl& feedURL);

}  // namespace kelpa
