#pragma once

#include "support/Error.h"

namespace kelpa {

// The URL-loading code reported for a libcurl result code (CURLcode, passed as its number so that
// callers need no libcurl header). Every code the archive transfer can meet has its entry; any
// other is unknown (-1). Zero, success, is not an error and also gives unknown.
UrlErrorCode urlErrorCodeForCurl(int curlCode);

// The transport error for a failed libcurl transfer, with the standard description of its code.
ErrorPtr curlTransportError(int curlCode);

}  // namespace kelpa
