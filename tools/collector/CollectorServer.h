#pragma once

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
    quint16 port = 0;                    // 0: any free port
    QSslConfiguration tls;               // certificate and key
    QByteArray signingKey;               // the text both sides share; never printed
    QString eventsFile;                  // one JSON line per accepted event
    QString requestsFile;                // one JSON line per request, with its status; may be empty
    int failFirst = 0;                   // answer 500 to this many valid requests, counted over all
    int failEachEvent = 0;               // answer 500 to this many valid requests of each RequestID
};

// The collection endpoint: accepts valid, signed events, records them, and answers 500 as often as
// it was told to so that the installer's retries can be watched.
class CollectorServer : public QObject {
public:
    explicit CollectorServer(CollectorOptions options);

    // Opens the record files and starts listening; false with a reason on failure.
    bool start(QString* error);
    quint16 port() const { return m_server.serverPort(); }

private:
    void accept();
    void serve(QSslSocket* socket, HttpRequestReader* reader);
    int answerFor(const Verdict& verdict);
    void record(const Verdict& verdict, int status);

    CollectorOptions m_options;
    QSslServer m_server;
    QFile m_events;
    QFile m_requests;
    int m_failedSoFar = 0;
    QHash<QByteArray, int> m_failedPerEvent;
};

}  // namespace kelpa::collector
