/*
 * Runs a CONNECT proxy on a QThread whose run() owns the listening socket, so connections are
 * handled by that thread's event loop. A client starts in serve(), which collects the request head
 * and records the target, then either refuses it or hands the socket to tunnel(), which copies
 * bytes both ways. The test thread shares the target list under a mutex; the options are set
 * before the thread starts, and the port is published through a semaphore.
 */
#include "testserver/ConnectProxy.h"

#include <QMutex>
#include <QSemaphore>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <gtest/gtest.h>

namespace kelpa::test {

class ConnectProxy::Impl : public QThread {
public:
    Options options;
    mutable QMutex mutex;
    QList<QByteArray> targets;
    quint16 port = 0;
    // Released once the port is known or listening has failed, so the constructor can read port
    // without the mutex.
    QSemaphore listening;

protected:
    void run() override {
        QTcpServer server;
        QObject::connect(&server, &QTcpServer::newConnection, &server, [this, &server] {
            while (QTcpSocket* client = server.nextPendingConnection()) serve(client);
        });
        if (server.listen(QHostAddress::LocalHost)) port = server.serverPort();
        listening.release();
        if (port != 0) exec();
    }

private:
    // Reads the CONNECT head, then either refuses or opens the tunnel.
    void serve(QTcpSocket* client) {
        // Shared with the handler because a head may arrive in several pieces.
        auto head = std::make_shared<QByteArray>();
        QObject::connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
        QObject::connect(client, &QTcpSocket::readyRead, client, [this, client, head] {
            if (client->property("tunnel").isValid()) return;  // the tunnel's own handler carries it
            *head += client->readAll();
            const qsizetype end = head->indexOf("\r\n\r\n");
            if (end < 0) return;
            const QList<QByteArray> requestLine = head->left(head->indexOf("\r\n")).split(' ');
            if (requestLine.size() != 3 || requestLine[0] != "CONNECT") {
                client->write("HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                client->disconnectFromHost();
                return;
            }
            const QByteArray target = requestLine[1];
            {
                QMutexLocker lock(&mutex);
                targets.append(target);
            }
            if (options.demandAuthentication) {
                client->write(
                    "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"test\"\r\n"
                    "Content-Length: " +
                    QByteArray::number(options.refusalBody.size()) + "\r\nConnection: close\r\n\r\n" +
                    options.refusalBody);
                client->disconnectFromHost();
                return;
            }
            // Bytes behind the blank line already belong to the tunnel and travel on as its early
            // data.
            tunnel(client, target, head->mid(end + 4));
        });
    }

    void tunnel(QTcpSocket* client, const QByteArray& target, const QByteArray& early) {
        // From here serve()'s handler leaves incoming bytes in the client's buffer until the
        // upstream connection is up.
        client->setProperty("tunnel", true);
        // The last colon splits off the port: "example.test:443" gives the host "example.test" and
        // port 443.
        const qsizetype colon = target.lastIndexOf(':');
        auto* upstream = new QTcpSocket(client);
        QObject::connect(upstream, &QTcpSocket::connected, client, [client, upstream, early] {
            client->write("HTTP/1.1 200 Connection established\r\n\r\n");
            // Early bytes go first, then what the client's socket buffered while connecting; the
            // other order would scramble the stream.
            if (!early.isEmpty()) upstream->write(early);
            QObject::connect(client, &QTcpSocket::readyRead, upstream,
                             [client, upstream] { upstream->write(client->readAll()); });
            if (client->bytesAvailable() > 0) upstream->write(client->readAll());
        });
        QObject::connect(upstream, &QTcpSocket::readyRead, client,
                         [client, upstream] { client->write(upstream->readAll()); });
        QObject::connect(upstream, &QTcpSocket::disconnected, client, [client] { client->disconnectFromHost(); });
        // A connection that could not be made closes the client without a 200.
        QObject::connect(upstream, &QTcpSocket::errorOccurred, client, [client, upstream] {
            if (upstream->state() != QAbstractSocket::ConnectedState) client->disconnectFromHost();
        });
        QObject::connect(client, &QTcpSocket::disconnected, upstream, [upstream] { upstream->disconnectFromHost(); });
        upstream->connectToHost(QString::fromLatin1(target.left(colon)), target.mid(colon + 1).toUShort());
    }
};

ConnectProxy::ConnectProxy() : ConnectProxy(Options{}) {}

ConnectProxy::ConnectProxy(Options options) : d(std::make_unique<Impl>()) {
    d->options = std::move(options);
    d->setObjectName(QStringLiteral("ConnectProxy"));
    d->start();
    // Waits up to ten seconds; a port of 0 means listen() failed.
    if (!d->listening.tryAcquire(1, 10000) || d->port == 0) ADD_FAILURE() << "test proxy did not start";
}

// The thread uses Impl's members, so it is stopped before d is destroyed.
ConnectProxy::~ConnectProxy() {
    d->quit();
    d->wait(10000);
}

quint16 ConnectProxy::port() const {
    return d->port;
}

QByteArray ConnectProxy::url() const {
    return "http://127.0.0.1:" + QByteArray::number(d->port);
}

QList<QByteArray> ConnectProxy::targets() const {
    QMutexLocker lock(&d->mutex);
    return d->targets;
}

namespace {
const char* const proxyVariableNames[] = {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY",
                                          "no_proxy",    "NO_PROXY",    "all_proxy",  "ALL_PROXY"};
}  // namespace

ProxyVariables::ProxyVariables(std::vector<std::pair<const char*, QByteArray>> values) {
    // Variables inherited from the environment go first, so only the given values count.
    for (const char* name : proxyVariableNames) qunsetenv(name);
    for (const auto& [name, value] : values) qputenv(name, value);
}

// Unsets the names; values they had before the object was made do not come back.
ProxyVariables::~ProxyVariables() {
    for (const char* name : proxyVariableNames) qunsetenv(name);
}

}  // namespace kelpa::test
