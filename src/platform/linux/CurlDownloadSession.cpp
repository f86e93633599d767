// The download session on libcurl: one multi handle driven by a loop on the session's own thread,
// one easy handle per transfer, several side by side. The loop waits in curl_multi_poll, which posted work interrupts.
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
    void cancel(DownloadSessionDelegate& delegate) override;

private:
    struct Transfer {
        CurlDownloadSession* session = nullptr;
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
    // Hands gathered bytes to the delegates, checks time-outs and stalls; false when a delegate was
    // called, so the loop looks again before it sleeps. `waitMs` is cut to the next time due.
    bool serviceTransfers(int& waitMs);
    void onDone(Transfer& t, CURLcode result);
    // Hands the gathered body bytes to the delegate; false when the transfer ended meanwhile.
    bool flush(Transfer& t);
    // Hands the response head to the delegate once; false when the transfer ended meanwhile.
    bool deliverResponse(Transfer& t);
    void endTransfer(Transfer& t, ErrorPtr error);
    // Removes the ended transfers, unless inside libcurl or a delegate call.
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

    // Session thread only. New transfers are added only from posted work, never while the list is
    // walked; ended ones are removed by release().
    std::vector<std::unique_ptr<Transfer>> m_transfers;
    // Above zero inside curl_multi_perform and delegate calls, where a handle must not be released;
    // ended transfers are released once this is zero again.
    int m_busy = 0;
};

void CurlDownloadSession::run() {
    while (runPosted()) {
        if (!m_transfers.empty()) {
            int running = 0;
            ++m_busy;
            curl_multi_perform(m_multi, &running);
            --m_busy;
            int queued = 0;
            while (CURLMsg* message = curl_multi_info_read(m_multi, &queued)) {
                if (message->msg != CURLMSG_DONE) continue;
                char* own = nullptr;
                curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &own);
                auto* t = reinterpret_cast<Transfer*>(own);
                if (t && !t->ended) onDone(*t, message->data.result);
            }
            release();
        }
        const bool buffered = std::any_of(m_transfers.begin(), m_transfers.end(),
                                          [](const auto& t) { return !t->ended && !t->buffer.empty(); });
        if (buffered) {
            // More is waiting on a socket: keep gathering. Otherwise the burst is over.
            int ready = 0;
            curl_multi_poll(m_multi, nullptr, 0, 0, &ready);
            if (ready > 0) continue;
        }
        int waitMs = idleWaitMs;
        const bool quietAll = serviceTransfers(waitMs);
        release();
        if (!quietAll) continue;
        if (!m_transfers.empty()) {
            long curlWait = -1;
            curl_multi_timeout(m_multi, &curlWait);
            if (curlWait >= 0) waitMs = std::min(waitMs, static_cast<int>(curlWait));
        }
        curl_multi_poll(m_multi, nullptr, 0, waitMs, nullptr);
    }
    // Stopping: the running transfers end without a delegate call.
    for (const auto& t : m_transfers) t->ended = true;
    release();
}

bool CurlDownloadSession::serviceTransfers(int& waitMs) {
    bool quiet = true;
    const Clock::time_point now = Clock::now();
    // By index: a delegate call may end transfers but adds none.
    for (size_t i = 0; i < m_transfers.size(); ++i) {
        Transfer& t = *m_transfers[i];
        if (t.ended) continue;
        if (!t.buffer.empty()) {
            quiet = false;
            flush(t);
            continue;
        }
        const auto silent = std::chrono::duration_cast<std::chrono::milliseconds>(now - t.lastActivity);
        if (silent >= t.inactivityTimeout) {
            quiet = false;
            endTransfer(t, urlError(UrlErrorCode::timedOut));
            continue;
        }
        waitMs = std::min(waitMs, static_cast<int>((t.inactivityTimeout - silent).count()));
        if (t.stallTimeout.count() > 0 && !t.stallReported) {
            if (silent >= t.stallTimeout) {
                quiet = false;
                t.stallReported = true;
                // The delegate may cancel the transfer here and post the next one.
                ++m_busy;
                t.delegate->didStall();
                --m_busy;
                continue;
            }
            waitMs = std::min(waitMs, static_cast<int>((t.stallTimeout - silent).count()));
        }
    }
    return quiet;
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
    cancel(delegate);
    auto t = std::make_unique<Transfer>();
    t->session = this;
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
    curl_easy_setopt(easy, CURLOPT_PRIVATE, t.get());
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
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CurlDownloadSession::onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, t.get());

    m_transfers.push_back(std::move(t));
    curl_multi_add_handle(m_multi, easy);
}

void CurlDownloadSession::cancel() {
    for (const auto& t : m_transfers) t->ended = true;
    release();
}

void CurlDownloadSession::cancel(DownloadSessionDelegate& delegate) {
    for (const auto& t : m_transfers) {
        if (t->delegate == &delegate) t->ended = true;
    }
    release();
}

void CurlDownloadSession::release() {
    if (m_busy > 0) return;
    std::vector<std::unique_ptr<Transfer>> ended;
    for (auto& t : m_transfers) {
        if (t->ended) ended.push_back(std::move(t));
    }
    std::erase(m_transfers, nullptr);
    for (const auto& t : ended) {
        curl_multi_remove_handle(m_multi, t->easy);
        curl_easy_cleanup(t->easy);
        curl_slist_free_all(t->headerList);
    }
}

size_t CurlDownloadSession::onHeader(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const size_t length = size * count;
    if (t->ended) return 0;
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
    auto* t = static_cast<Transfer*>(self);
    CurlDownloadSession* session = t->session;
    const size_t length = size * count;
    if (t->ended) return CURL_WRITEFUNC_ERROR;
    t->lastActivity = Clock::now();
    t->stallReported = false;
    if (!session->deliverResponse(*t)) return CURL_WRITEFUNC_ERROR;
    if (t->buffer.size() + length > chunkLimit && !session->flush(*t)) return CURL_WRITEFUNC_ERROR;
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

bool CurlDownloadSession::deliverResponse(Transfer& t) {
    if (t.responseDelivered) return !t.ended;
    t.responseDelivered = true;
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t length = -1;
    curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    t.response.statusCode = static_cast<int>(status);
    t.response.contentLength = length >= 0 ? static_cast<qint64>(length) : -1;
    ++m_busy;
    const bool more = t.delegate->didReceiveResponse(t.response);
    --m_busy;
    if (!more) t.ended = true;
    return !t.ended;
}

bool CurlDownloadSession::flush(Transfer& t) {
    if (!t.buffer.empty() && !t.ended) {
        ++m_busy;
        const bool more =
            t.delegate->didReceiveData(QByteArrayView(t.buffer.data(), static_cast<qsizetype>(t.buffer.size())));
        --m_busy;
        if (!more) t.ended = true;
    }
    t.buffer.clear();
    return !t.ended;
}

void CurlDownloadSession::onDone(Transfer& t, CURLcode result) {
    if (result != CURLE_OK) {
        // Refused to follow a redirect out of TLS: a secure connection could not be kept.
        const bool leftTls = result == CURLE_UNSUPPORTED_PROTOCOL && t.fromHttps;
        endTransfer(t, leftTls ? urlError(UrlErrorCode::secureConnectionFailed) : curlTransportError(result));
        return;
    }
    if (!deliverResponse(t) || !flush(t)) return;
    endTransfer(t, nullptr);
}

void CurlDownloadSession::endTransfer(Transfer& t, ErrorPtr error) {
    t.ended = true;
    ++m_busy;
    t.delegate->didComplete(std::move(error));
    --m_busy;
}

}  // namespace

std::unique_ptr<DownloadSession> makeDownloadSession(DownloadSessionConfiguration configuration) {
    // Once per process, before the first handle.
    static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
    (void)initialised;
    return std::make_unique<CurlDownloadSession>(std::move(configuration));
}

}  // namespace kelpa
