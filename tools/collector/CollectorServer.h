#pragma once

#include "HttpRequestReader.h"

#include <QFile>
#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QQueue>
#include <QSslConfiguration>
#include <QSslServer>

#include <memory>

namespace kelpa::collector {

struct CollectorOptions {
    QHostAddress address = QHostAddress::LocalHost;
    quint16 port = 0;                   // 0: any free port
    QSslConfiguration tls;              // certificate and key
    QByteArray signingKey;              // the text both sides share; never printed
    QString eventsFile;                 // one JSON line per accepted event
    QString requestsFile;               // one JSON line per request, with its status; may be empty
    int failFirst = 0;                  // answer 500 to this many valid requests, counted over all
    int failEachEvent = 0;              // answer 500 to this many valid requests of each RequestID
    int maximumConnections = 64;        // open at once, handshakes included; more wait to be accepted
    int idleTimeoutMs = 10000;          // a connection (or its handshake) quiet this long is closed
    int rememberedRequestIds = 100000;  // recorded RequestIDs kept to recognise a repeat, newest kept
};

// The collection endpoint: accepts valid, signed events, records each RequestID once, and answers
// 500 as often as it was told to so that the installer's retries can be watched. It faces the
// internet in a deployment, so what a client can make it hold is bounded: connections, idle time,
// the bytes read per connection; a request's head is judged before its body is read.
//
// A request repeating a recorded RequestID with the same body (a retry whose answer was lost) is
// answered 200 and not recorded again; with another body it is refused with 409.
class CollectorServer : public QObject {
public:
    explicit CollectorServer(CollectorOptions options);

    // Opens the record files and starts listening; false with a reason on failure.
    bool start(QString* error);
    quint16 port() const { return m_server.serverPort(); }

private:
    enum class Repeat { no, sameBody, otherBody };

    void track(QSslSocket* socket);
    void pauseAtTheBound();
    void accept();
    void serve(QSslSocket* socket, HttpRequestReader* reader);
    void answer(QSslSocket* socket, int status, const QByteArray& body, bool close);
    int answerFor(const Verdict& verdict);
    Repeat repeatOf(const Verdict& verdict, const QByteArray& body) const;
    void remember(const Verdict& verdict, const QByteArray& body);
    void record(const Verdict& verdict, int status, bool repeated = false);

    CollectorOptions m_options;
    QSslServer m_server;
    QFile m_events;
    QFile m_requests;
    int m_failedSoFar = 0;
    QHash<QByteArray, int> m_failedPerEvent;
    int m_open = 0;                            // connections, from the start of their handshake
    QHash<QByteArray, QByteArray> m_recorded;  // RequestID → SHA-256 of the body recorded with it
    QQueue<QByteArray> m_recordedOrder;        // oldest first, to forget beyond the bound
};

}  // namespace kelpa::collector
