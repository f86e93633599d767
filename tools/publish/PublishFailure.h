#pragma once

#include "support/Error.h"
#include "support/Result.h"

#include <QString>

#include <memory>

namespace kelpa::publish {

// The release tool's one kind of failure: a message for the publisher that names the mistake.
inline Failure publishFailure(const QString& what) {
    return failure(std::make_shared<PlatformError>(QStringLiteral("Publish"), 1, what));
}

// A path or value as messages quote it.
inline QString quoted(const QString& text) {
    return u'\'' + text + u'\'';
}

}  // namespace kelpa::publish
