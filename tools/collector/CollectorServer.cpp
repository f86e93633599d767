#include "CollectorServer.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSslSocket>

namespace kelpa::collector {

namespace {

QByteArray statusText(int status) {
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 415: return "Unsupported Media Type";
    case 431: return "Request Header Fields Too Large";
    default: return "Internal Server Error";
    }
}

QByteArray response(int status, const QByteArray& body, bool close) {
    return "HTTP/1.1 " + QByteArray::number(status) + ' ' + statusText(status) +
           "\r\nContent-Type: text/plain\r\nContent-Length: " + QByteArray::number(body.size()) +
           (close ? "\r\nConnection: close" : "") + "\r\n\r\n" + body;
}

void writeLine(QFile& file, const QJsonObject& object) {
    if (!file.isOpen()) return;
    file.write(QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n');
    file.flush();  // each line is complete on disk when the answer leaves
}

}  // namespace

CollectorServer::CollectorServer(CollectorOptions options) : m_options(std::move(options)) {
    m_server.setSslConfiguration(m_options.tls);
    connect(&m_server, &QTcpServer::pendingConnectionAvailable, this, &CollectorServer::accept);
}

bool CollectorServer::start(QString* error) {
    m_events.setFileName(m_options.eventsFile);
    if (!m_events.open(QIODevice::WriteOnly | QIODevice::Append)) {
        *error = QStringLiteral("cannot open the events file '") + m_options.eventsFile + u'\'';
        return false;
    }
    if (!m_options.requestsFile.isEmpty()) {
        m_requests.setFileName(m_options.requestsFile);
        if (!m_requests.open(QIODevice::WriteOnly | QIODevice::Append)) {
            *error = QStringLiteral("cannot open the requests file '") + m_options.requestsFile + u'\'';
            return false;
        }
    }
    if (!m_server.listen(m_options.address, m_options.port)) {
        *error = m_server.errorString();
        return false;
    }
    return true;
}

void CollectorServer::accept() {
    while (m_server.hasPendingConnections()) {
        auto* socket = qobject_cast<QSslSocket*>(m_server.nextPendingConnection());
        if (!socket) continue;
        auto* reader = new HttpRequestReader;
        connect(socket, &QObject::destroyed, socket, [reader] { delete reader; });
        connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QIODevice::readyRead, this, [this, socket, reader] { serve(socket, reader); });
        serve(socket, reader);
    }
}

void CollectorServer::serve(QSslSocket* socket, HttpRequestReader* reader) {
    reader->append(socket->readAll());
    for (;;) {
        const HttpRequestReader::State state = reader->next();
        if (state == HttpRequestReader::State::needMore) return;
        if (state == HttpRequestReader::State::malformed) {
            socket->write(response(reader->errorStatus(), "malformed request\n", true));
            socket->disconnectFromHost();
            return;
        }
        const Verdict verdict = judge(reader->take(), m_options.signingKey);
        const int status = answerFor(verdict);
        record(verdict, status);
        const bool close = reader->closeRequested();
        socket->write(response(status, (status == 500 ? QByteArray("failure on request") : verdict.reason) + '\n', close));
        if (close) {
            socket->disconnectFromHost();
            return;
        }
    }
}

int CollectorServer::answerFor(const Verdict& verdict) {
    if (verdict.status != 200) return verdict.status;
    if (m_failedSoFar < m_options.failFirst) {
        ++m_failedSoFar;
        return 500;
    }
    int& failedForEvent = m_failedPerEvent[verdict.requestId];
    if (failedForEvent < m_options.failEachEvent) {
        ++failedForEvent;
        return 500;
    }
    return 200;
}

void CollectorServer::record(const Verdict& verdict, int status) {
    const QString receivedAt = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
    const QString requestId = QString::fromLatin1(verdict.requestId);
    const QJsonObject event = verdict.document.value(QLatin1String("events")).toArray().at(0).toObject();
    QJsonObject line{{QStringLiteral("received_at"), receivedAt},
                     {QStringLiteral("request_id"), requestId},
                     {QStringLiteral("status"), status}};
    if (verdict.status != 200) line.insert(QStringLiteral("reason"), QString::fromLatin1(verdict.reason));
    if (verdict.status == 200) line.insert(QStringLiteral("name"), event.value(QLatin1String("name")));
    writeLine(m_requests, line);
    if (status != 200) return;
    writeLine(m_events, QJsonObject{{QStringLiteral("received_at"), receivedAt},
                                    {QStringLiteral("request_id"), requestId},
                                    {QStringLiteral("client_id"), verdict.document.value(QLatin1String("client_id"))},
                                    {QStringLiteral("name"), event.value(QLatin1String("name"))},
                                    {QStringLiteral("params"), event.value(QLatin1String("params"))}});
}

}  // namespace kelpa::collector
