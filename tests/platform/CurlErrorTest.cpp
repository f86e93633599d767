// libcurl's result codes as the URL-loading codes the rest of the program reports.
#include "platform/linux/CurlError.h"

#include <curl/curl.h>

#include <gtest/gtest.h>

namespace kelpa {
namespace {

// Runs one table through two functions that must agree: the bare mapping from a libcurl number to
// a URL-loading code, and the error object built from the same number. The object must be
// recognised as a URL error with the expected code, and its text must be the description kept for
// that code. A new mapping therefore needs only a new row to be checked in both forms.
TEST(CurlError, MapsOntoUrlLoadingCodes) {
    struct Case {
        int curl;  // a CURLcode, or a number libcurl does not define
        UrlErrorCode expected;
    };
    // Several results share one code: a partial file, a failed receive, a failed send and an empty
    // reply are all a lost connection. The last four rows pin the fallback, so CURLE_OK and the
    // undefined 9999 both give unknown.
    const Case cases[] = {
        {CURLE_OPERATION_TIMEDOUT, UrlErrorCode::timedOut},          // -1001
        {CURLE_COULDNT_RESOLVE_HOST, UrlErrorCode::cannotFindHost},  // -1003
        {CURLE_COULDNT_RESOLVE_PROXY, UrlErrorCode::cannotFindHost},
        {CURLE_COULDNT_CONNECT, UrlErrorCode::cannotConnectToHost},  // -1004
        {CURLE_PROXY, UrlErrorCode::cannotConnectToHost},
        {CURLE_PARTIAL_FILE, UrlErrorCode::networkConnectionLost},  // -1005
        {CURLE_RECV_ERROR, UrlErrorCode::networkConnectionLost},
        {CURLE_SEND_ERROR, UrlErrorCode::networkConnectionLost},
        {CURLE_GOT_NOTHING, UrlErrorCode::networkConnectionLost},
        {CURLE_PEER_FAILED_VERIFICATION, UrlErrorCode::serverCertificateUntrusted},  // -1202
        {CURLE_SSL_ISSUER_ERROR, UrlErrorCode::serverCertificateUntrusted},
        {CURLE_SSL_CONNECT_ERROR, UrlErrorCode::secureConnectionFailed},  // -1200
        {CURLE_SSL_CACERT_BADFILE, UrlErrorCode::secureConnectionFailed},
        {CURLE_ABORTED_BY_CALLBACK, UrlErrorCode::cancelled},  // -999
        {CURLE_TOO_MANY_REDIRECTS, UrlErrorCode::httpTooManyRedirects},
        {CURLE_URL_MALFORMAT, UrlErrorCode::badURL},
        {CURLE_UNSUPPORTED_PROTOCOL, UrlErrorCode::unsupportedURL},
        {CURLE_WEIRD_SERVER_REPLY, UrlErrorCode::cannotParseResponse},
        {CURLE_BAD_CONTENT_ENCODING, UrlErrorCode::cannotDecodeContentData},
        {CURLE_RANGE_ERROR, UrlErrorCode::badServerResponse},
        {CURLE_WRITE_ERROR, UrlErrorCode::cannotWriteToFile},
        {CURLE_OUT_OF_MEMORY, UrlErrorCode::unknown},
        {CURLE_FTP_WEIRD_PASV_REPLY, UrlErrorCode::unknown},  // not one the transfer meets
        {CURLE_OK, UrlErrorCode::unknown},
        {9999, UrlErrorCode::unknown},
    };
    for (const Case& c : cases) {
        // Adds the libcurl number to failure messages, since the expectations below compare only
        // mapped values.
        SCOPED_TRACE(c.curl);
        EXPECT_EQ(urlErrorCodeForCurl(c.curl), c.expected);
        const ErrorPtr error = curlTransportError(c.curl);
        EXPECT_TRUE(isUrlError(error, c.expected)) << error->code();
        EXPECT_EQ(error->localizedDescription(), urlErrorDescription(c.expected));
    }
}

}  // namespace
}  // namespace kelpa
