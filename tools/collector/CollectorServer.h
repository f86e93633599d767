#pragma once

#include "EventWriter.h"
#include "HttpRequestReader.h"

#include <QFile>
#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QSslConfiguration>
#include <QSslServer>

#include <memory>

namespace kelpa::collector {

struct CollectorOptions {
    QHostAddress address = QHostAddress::LocalHost;
    quint16 port = 0;             // 0: any free port
    QSslConfiguration tls;        // certificate and key
    QByteArray signingKey;        // the text both sides share; never printed
    DatabaseOptions database;     // where accepted events are kept
    QString requestsFile;         // one JSON line per request, with its status; may be empty
    int failFirst = 0;            // answer 500 to this many valid requests, counted over all
    int failEachEvent = 0;        // answer 500 to this many valid requests of each RequestID
    int maximumConnections = 64;  // open at once, handshakes included; more wait to be accepted
    int idleTimeoutMs = 10000;    // a connection (or its handshake) quiet this long is closed
};

// The collection endpoint: accepts valid, signed events into the database, each RequestID once, and
// answers 500 as often as it was told to so that the installer's retries can be watched. It faces
// the internet in a deployment, so what a client can make it hold is bounded: connections, idle
// time, the bytes read per connection, one request per connection waiting for the database; a
// request's head is judged before its body is read.
//
// An event is answered 200 only once its transaction has committed; a database that is down or
// full gets 500, which the installer retries. A request repeating a recorded RequestID with the
// same body (a retry whose answer was lost) is answered 200 and not recorded again; with another
// body it is refused with 409. The database decides both, so they hold across restarts and across
// collectors sharing it.
class CollectorServer : public QObject {
public:
    explicit CollectorServer(CollectorOptions options);

    // Opens the database and the request log and starts listening; false with a reason on failure.
    bool start(QString* error);
    quint16 port() const { return m_server.serverPort(); }

private:
    struct Connection;

    void track(QSslSocket* socket);
    void pauseAtTheBound();
    void accept();
    void serve(QSslSocket* socket, Connection* connection);
    void store(QSslSocket* socket, Connection* connection, const Verdict& verdict, const QByteArray& body);
    void answer(QSslSocket* socket, int status, const QByteArray& body, bool close);
    bool injectFailure(const Verdict& verdict);
    void log(const Verdict& verdict, int status, bool repeated = false);

    CollectorOptions m_options;
    QSslServer m_server;
    EventWriter m_writer;
    QFile m_requests;
    int m_failedSoFar = 0;
    QHash<QByteArray, int> m_failedPerEvent;  // held only while --fail-each-event is set (tests)
    int m_open = 0;                           // connections, from the start of their handshake
};

}  // namespace kelpa::collector
