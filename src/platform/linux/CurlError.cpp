/*
 * Translates the number of a libcurl result into the program's own URL-loading code, and from that
 * into an error object. The constant table holds the whole mapping; one function searches it, and
 * the other passes the code found to urlError. Nothing here changes state, so calls may come in
 * any order.
 */
#include "CurlError.h"

#include <curl/curl.h>

#include <array>
#include <utility>

namespace kelpa {
namespace {

using U = UrlErrorCode;

// The one mapping from libcurl's results to URL-loading codes.
constexpr std::array<std::pair<CURLcode, UrlErrorCode>, 45> table{{
    {CURLE_UNSUPPORTED_PROTOCOL, U::unsupportedURL},
    {CURLE_URL_MALFORMAT, U::badURL},
    {CURLE_NOT_BUILT_IN, U::unsupportedURL},
    {CURLE_COULDNT_RESOLVE_PROXY, U::cannotFindHost},
    {CURLE_COULDNT_RESOLVE_HOST, U::cannotFindHost},
    {CURLE_COULDNT_CONNECT, U::cannotConnectToHost},
    {CURLE_INTERFACE_FAILED, U::cannotConnectToHost},
    {CURLE_NO_CONNECTION_AVAILABLE, U::cannotConnectToHost},
    {CURLE_PROXY, U::cannotConnectToHost},
    {CURLE_QUIC_CONNECT_ERROR, U::cannotConnectToHost},
    {CURLE_WEIRD_SERVER_REPLY, U::cannotParseResponse},
    {CURLE_HTTP2, U::cannotParseResponse},
    {CURLE_HTTP3, U::cannotParseResponse},
    {CURLE_BAD_CONTENT_ENCODING, U::cannotDecodeContentData},
    {CURLE_PARTIAL_FILE, U::networkConnectionLost},
    {CURLE_GOT_NOTHING, U::networkConnectionLost},
    {CURLE_SEND_ERROR, U::networkConnectionLost},
    {CURLE_RECV_ERROR, U::networkConnectionLost},
    {CURLE_SEND_FAIL_REWIND, U::networkConnectionLost},
    {CURLE_HTTP2_STREAM, U::networkConnectionLost},
    {CURLE_OPERATION_TIMEDOUT, U::timedOut},
    {CURLE_TOO_MANY_REDIRECTS, U::httpTooManyRedirects},
    {CURLE_HTTP_RETURNED_ERROR, U::badServerResponse},
    {CURLE_RANGE_ERROR, U::badServerResponse},
    {CURLE_BAD_DOWNLOAD_RESUME, U::badServerResponse},
    {CURLE_FILESIZE_EXCEEDED, U::badServerResponse},
    {CURLE_WRITE_ERROR, U::cannotWriteToFile},
    {CURLE_ABORTED_BY_CALLBACK, U::cancelled},
    {CURLE_PEER_FAILED_VERIFICATION, U::serverCertificateUntrusted},
    {CURLE_SSL_ISSUER_ERROR, U::serverCertificateUntrusted},
    {CURLE_SSL_PINNEDPUBKEYNOTMATCH, U::serverCertificateUntrusted},
    {CURLE_SSL_INVALIDCERTSTATUS, U::serverCertificateUntrusted},
    {CURLE_SSL_CONNECT_ERROR, U::secureConnectionFailed},
    {CURLE_SSL_ENGINE_NOTFOUND, U::secureConnectionFailed},
    {CURLE_SSL_ENGINE_SETFAILED, U::secureConnectionFailed},
    {CURLE_SSL_CERTPROBLEM, U::secureConnectionFailed},
    {CURLE_SSL_CIPHER, U::secureConnectionFailed},
    {CURLE_USE_SSL_FAILED, U::secureConnectionFailed},
    {CURLE_SSL_ENGINE_INITFAILED, U::secureConnectionFailed},
    {CURLE_SSL_CACERT_BADFILE, U::secureConnectionFailed},
    {CURLE_SSL_SHUTDOWN_FAILED, U::secureConnectionFailed},
    {CURLE_SSL_CRL_BADFILE, U::secureConnectionFailed},
    {CURLE_SSL_CLIENTCERT, U::secureConnectionFailed},
    {CURLE_OUT_OF_MEMORY, U::unknown},
    {CURLE_FAILED_INIT, U::unknown},
}};

}  // namespace

UrlErrorCode urlErrorCodeForCurl(int curlCode) {
    // A linear scan in table order, so the first of two entries for one CURLcode would win. The
    // array's declared size must equal the number of rows: a larger one adds zero-filled pairs,
    // and those would match curlCode 0.
    for (const auto& [curl, url] : table) {
        // The enum is compared as a number, so a curlCode that names no CURLcode is simply unequal
        // to each entry. For example, 28 (CURLE_OPERATION_TIMEDOUT) returns timedOut.
        if (curl == curlCode) return url;
    }
    // Reached by CURLE_OK, which has no row, and by codes a newer libcurl may add.
    // CURLE_OUT_OF_MEMORY and CURLE_FAILED_INIT give the same result from their own rows.
    return UrlErrorCode::unknown;
}

ErrorPtr curlTransportError(int curlCode) {
    // Success is not tested for: 0 is looked up as unknown and handed to urlError like a failure,
    // so call this only once a transfer has failed.
    return urlError(urlErrorCodeForCurl(curlCode));
}

}  // namespace kelpa
