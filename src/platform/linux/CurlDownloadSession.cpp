// The download session on libcurl: one multi handle driven by a loop on the session's own thread,
// one easy handle per transfer. The loop waits in curl_multi_poll, which posted work interrupts.
#include "platform/DownloadSession.h"

#include "platform/CloseOnExec.h"
#include "platform/EnvironmentProxy.h"
#include "platform/TlsTrustFiles.h"
#include "platform/linux/CurlError.h"

#include <QFile>
#include <QThread>

#include <curl/curl.h>

#include <sys/socket.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <vector>

namespace kelpa {

QByteArray StreamResponse::header(const QByteArray& name) const {
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) return value.trimmed();
    }
    return {};
}

namespace {

using Clock = std::chrono::steady_clock;

// Body bytes are gathered up to this size before they go to the delegate, so a fast transfer makes
// one delegate call (one write, one progress report) per 128 KiB rather than per TLS record.
constexpr size_t chunkLimit = 128 * 1024;
// How long the loop sleeps when nothing is due; posted work wakes it at once.
constexpr int idleWaitMs = 60000;
// As many redirects as the HTTP session follows.
constexpr long maximumRedirects = 50;

// Every socket of a transfer is made close-on-exec, so no child process ever holds a connection.
curl_socket_t openCloseOnExecSocket(void*, curlsocktype, curl_sockaddr* address) {
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

class CurlDownloadSession final : public DownloadSession {
public:
    explicit CurlDownloadSession(DownloadSessionConfiguration configuration)
        : m_caDirectory(QFile::encodeName(systemAuthoritiesDirectory())),
          m_extraAuthorities(std::move(configuration.extraAuthoritiesPem)) {
        {
            // The multi handle opens its wake-up pair without close-on-exec.
            const NewDescriptorsCloseOnExec mark;
            m_multi = curl_multi_init();
        }
        m_thread.reset(QThread::create([this] { run(); }));
        m_thread->setObjectName(configuration.threadName);
        m_thread->start();
    }

    ~CurlDownloadSession() override {
        {
            const std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        curl_multi_wakeup(m_multi);
        m_thread->wait();
        curl_multi_cleanup(m_multi);
    }

    void post(std::function<void()> work) override {
        {
            const std::lock_guard lock(m_mutex);
            m_posted.push_back(std::move(work));
        }
        curl_multi_wakeup(m_multi);
    }

    void begin(StreamRequest request, DownloadSessionDelegate& delegate) override;
    void cancel() override;

private:
    struct Transfer {
        CURL* easy = nullptr;
        curl_slist* headerList = nullptr;
        DownloadSessionDelegate* delegate = nullptr;
        bool fromHttps = false;
        std::chrono::milliseconds inactivityTimeout{0};
        std::chrono::milliseconds stallTimeout{0};
        Clock::time_point lastActivity;
        bool stallReported = false;  // didStall() was called for the current quiet spell
        StreamResponse response;
        bool responseDelivered = false;
        std::vector<char> buffer;
        bool ended = false;  // cancelled, refused by the delegate, or completed: no more delegate calls
        QByteArray proxy, noProxy;
        QByteArray url;
    };

    void run();
    bool runPosted();
    void onDone(CURLcode result);
    // Hands the gathered body bytes to the delegate; false when the transfer ended meanwhile.
    bool flush();
    // Hands the response head to the delegate once; false when the transfer ended meanwhile.
    bool deliverResponse();
    void endTransfer(ErrorPtr error);
    void release();

    static size_t onHeader(char* data, size_t size, size_t count, void* self);
    static size_t onBody(char* data, size_t size, size_t count, void* self);

    const QByteArray m_caDirectory;
    const QByteArray m_extraAuthorities;
    CURLM* m_multi = nullptr;
    std::unique_ptr<QThread> m_thread;

    std::mutex m_mutex;
    std::deque<std::function<void()>> m_posted;
    bool m_stopping = false;

    // Session thread only.
    std::unique_ptr<Transfer> m_transfer;
    // Above zero inside curl_multi_perform and delegate calls, where a handle must not be released;
    // an ended transfer is released once this is zero again.
    int m_busy = 0;
};

void CurlDownloadSession::run() {
    while (runPosted()) {
        if (m_transfer) {
            int running = 0;
            ++m_busy;
            curl_multi_perform(m_multi, &running);
            --m_busy;
            release();
            int queued = 0;
            while (CURLMsg* message = curl_multi_info_read(m_multi, &queued)) {
                if (message->msg == CURLMSG_DONE && m_transfer && !m_transfer->ended &&
                    message->easy_handle == m_transfer->easy) {
                    onDone(message->data.result);
                }
            }
        }
        if (m_transfer && !m_transfer->buffer.empty()) {
            // More is waiting on the socket: keep gathering. Otherwise the burst is over.
            int ready = 0;
            curl_multi_poll(m_multi, nullptr, 0, 0, &ready);
            if (ready > 0) continue;
            if (!flush()) continue;
        }
        int waitMs = idleWaitMs;
        if (m_transfer) {
            const auto quiet =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - m_transfer->lastActivity);
            if (quiet >= m_transfer->inactivityTimeout) {
                endTransfer(urlError(UrlErrorCode::timedOut));
                continue;
            }
            waitMs = static_cast<int>((m_transfer->inactivityTimeout - quiet).count());
            if (m_transfer->stallTimeout.count() > 0 && !m_transfer->stallReported) {
                if (quiet >= m_transfer->stallTimeout) {
                    m_transfer->stallReported = true;
                    // The delegate may cancel the transfer here and post the next one.
                    m_transfer->delegate->didStall();
                    continue;
                }
                waitMs = std::min(waitMs, static_cast<int>((m_transfer->stallTimeout - quiet).count()));
            }
            long curlWait = -1;
            curl_multi_timeout(m_multi, &curlWait);
            if (curlWait >= 0) waitMs = std::min(waitMs, static_cast<int>(curlWait));
        }
        curl_multi_poll(m_multi, nullptr, 0, waitMs, nullptr);
    }
    // Stopping: the running transfer ends without a delegate call.
    if (m_transfer) m_transfer->ended = true;
    release();
}

bool CurlDownloadSession::runPosted() {
    std::deque<std::function<void()>> work;
    {
        const std::lock_guard lock(m_mutex);
        if (m_stopping) return false;
        work.swap(m_posted);
    }
    for (auto& item : work) item();
    return true;
}

void CurlDownloadSession::begin(StreamRequest request, DownloadSessionDelegate& delegate) {
    cancel();
    auto t = std::make_unique<Transfer>();
    t->delegate = &delegate;
    t->fromHttps = request.url.scheme() == QLatin1String("https");
    t->inactivityTimeout = std::max(request.inactivityTimeout, std::chrono::milliseconds(1));
    t->stallTimeout = request.stallTimeout;
    t->lastActivity = Clock::now();
    t->buffer.reserve(chunkLimit);
    t->url = request.url.toEncoded(QUrl::FullyEncoded);
    const EnvironmentProxy proxy = EnvironmentProxy::fromEnvironment();
    t->proxy = proxy.proxyFor(request.url);
    t->noProxy = proxy.noProxy;  // the same list, for the hosts of redirects
    for (const auto& [name, value] : request.headers) {
        const QByteArray line = name + ": " + value;
        t->headerList = curl_slist_append(t->headerList, line.constData());
    }

    CURL* easy = curl_easy_init();
    t->easy = easy;
    curl_easy_setopt(easy, CURLOPT_URL, t->url.constData());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // Like the HTTP session: redirects are followed, never from https to http.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, maximumRedirects);
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, t->fromHttps ? "https" : "http,https");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t->headerList);
    // One large body on one connection: HTTP/1.1 carries it with the least work per byte.
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // TLS 1.2 or later, peer and host name verified against the system's and the extra authorities.
    curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);  // not libcurl's own bundle
    curl_easy_setopt(easy, CURLOPT_CAPATH, m_caDirectory.constData());
    if (!m_extraAuthorities.isEmpty()) {
        curl_blob blob{const_cast<char*>(m_extraAuthorities.constData()),
                       static_cast<size_t>(m_extraAuthorities.size()), CURL_BLOB_NOCOPY};
        curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
    }
    // Set always, even when empty: libcurl's own reading of the environment (all_proxy among
    // others) is then off, and exactly EnvironmentProxy's rule holds.
    curl_easy_setopt(easy, CURLOPT_PROXY, t->proxy.constData());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, t->noProxy.constData());
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &openCloseOnExecSocket);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &CurlDownloadSession::onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CurlDownloadSession::onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);

    m_transfer = std::move(t);
    curl_multi_add_handle(m_multi, easy);
}

void CurlDownloadSession::cancel() {
    if (!m_transfer) return;
    m_transfer->ended = true;
    release();
}

void CurlDownloadSession::release() {
    if (!m_transfer || !m_transfer->ended || m_busy > 0) return;
    const std::unique_ptr<Transfer> t = std::move(m_transfer);
    curl_multi_remove_handle(m_multi, t->easy);
    curl_easy_cleanup(t->easy);
    curl_slist_free_all(t->headerList);
}

size_t CurlDownloadSession::onHeader(char* data, size_t size, size_t count, void* self) {
    auto* session = static_cast<CurlDownloadSession*>(self);
    Transfer* t = session->m_transfer.get();
    const size_t length = size * count;
    if (!t || t->ended) return 0;
    t->lastActivity = Clock::now();
    t->stallReported = false;
    const QByteArrayView line(data, static_cast<qsizetype>(length));
    if (line.startsWith("HTTP/")) {
        // A new response (after a redirect or an interim 1xx): only the last one's head counts.
        t->response = StreamResponse{};
        return length;
    }
    const qsizetype colon = line.indexOf(':');
    if (colon > 0) {
        t->response.headers.emplaceBack(line.first(colon).trimmed().toByteArray(),
                                        line.sliced(colon + 1).trimmed().toByteArray());
    }
    return length;
}

size_t CurlDownloadSession::onBody(char* data, size_t size, size_t count, void* self) {
    auto* session = static_cast<CurlDownloadSession*>(self);
    Transfer* t = session->m_transfer.get();
    const size_t length = size * count;
    if (!t || t->ended) return CURL_WRITEFUNC_ERROR;
    t->lastActivity = Clock::now();
    t->stallReported = false;
    if (!session->deliverResponse()) return CURL_WRITEFUNC_ERROR;
    if (t->buffer.size() + length > chunkLimit && !session->flush()) return CURL_WRITEFUNC_ERROR;
    if (length >= chunkLimit) {
        ++session->m_busy;
        const bool more = t->delegate->didReceiveData(QByteArrayView(data, static_cast<qsizetype>(length)));
        --session->m_busy;
        if (!more) t->ended = true;
        return t->ended ? CURL_WRITEFUNC_ERROR : length;
    }
    t->buffer.insert(t->buffer.end(), data, data + length);
    return length;
}

bool CurlDownloadSession::deliverResponse() {
    Transfer* t = m_transfer.get();
    if (t->responseDelivered) return !t->ended;
    t->responseDelivered = true;
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t length = -1;
    curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    t->response.statusCode = static_cast<int>(status);
    t->response.contentLength = length >= 0 ? static_cast<qint64>(length) : -1;
    ++m_busy;
    const bool more = t->delegate->didReceiveResponse(t->response);
    --m_busy;
    if (!more) t->ended = true;
    return !t->ended;
}

bool CurlDownloadSession::flush() {
    Transfer* t = m_transfer.get();
    if (!t->buffer.empty() && !t->ended) {
        ++m_busy;
        const bool more =
            t->delegate->didReceiveData(QByteArrayView(t->buffer.data(), static_cast<qsizetype>(t->buffer.size())));
        --m_busy;
        t->buffer.clear();
        if (!more) t->ended = true;
    }
    if (t->ended) {
        if (m_busy == 0) release();
        return false;
    }
    return true;
}

void CurlDownloadSession::onDone(CURLcode result) {
    if (m_transfer->ended) {
        release();
        return;
    }
    if (result != CURLE_OK) {
        // Refused to follow a redirect out of TLS: a secure connection could not be kept.
        const bool leftTls = result == CURLE_UNSUPPORTED_PROTOCOL && m_transfer->fromHttps;
        endTransfer(leftTls ? urlError(UrlErrorCode::secureConnectionFailed) : curlTransportError(result));
        return;
    }
    if (!deliverResponse() || !flush()) {
        release();
        return;
    }
    endTransfer(nullptr);
}

void CurlDownloadSession::endTransfer(ErrorPtr error) {
    Transfer* t = m_transfer.get();
    t->ended = true;
    DownloadSessionDelegate* delegate = t->delegate;
    ++m_busy;
    delegate->didComplete(std::move(error));
    --m_busy;
    release();
}

}  // namespace

std::unique_ptr<DownloadSession> makeDownloadSession(DownloadSessionConfiguration configuration) {
    // Once per process, before the first handle.
    static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
    (void)initialised;
    return std::make_unique<CurlDownloadSession>(std::move(configuration));
}

}  // namespace kelpa
