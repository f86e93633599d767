// kelpa-collector: the analytics collection endpoint over HTTPS.
//
//   kelpa-collector --certificate CERT.pem --private-key KEY.pem --signing-key-file KEY --events FILE
//                   [--address 127.0.0.1] [--port 0] [--requests FILE] [--fail-first N] [--fail-each-event N]
//                   [--max-connections 64] [--idle-timeout-ms 10000]
//
// Prints "listening on ADDRESS:PORT" once it accepts connections. The signing key is read from its
// file and never printed.
#include "CollectorServer.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>
#include <QSslKey>
#include <QTextStream>

namespace {

// The flag is needed because an empty file and an unreadable one both give an empty array.
QByteArray readFile(const QString& path, bool* ok) {
    QFile file(path);
    *ok = file.open(QIODevice::ReadOnly);
    return *ok ? file.readAll() : QByteArray();
}

// Returns the exit code, so main() can report and leave in one statement. Errors go to stderr and
// keep stdout for the listening line.
int fail(const QString& message) {
    QTextStream(stderr) << "kelpa-collector: " << message << '\n';
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Receives and records installer analytics events."));
    parser.addHelpOption();
    // The third argument names a value, which makes the option take one; without it the option
    // would be a bare switch.
    const QCommandLineOption certificate(QStringLiteral("certificate"), QStringLiteral("PEM certificate chain."),
                                         QStringLiteral("file"));
    const QCommandLineOption privateKey(QStringLiteral("private-key"), QStringLiteral("PEM private key."),
                                        QStringLiteral("file"));
    const QCommandLineOption signingKey(QStringLiteral("signing-key-file"),
                                        QStringLiteral("File holding the signing key."), QStringLiteral("file"));
    const QCommandLineOption events(QStringLiteral("events"), QStringLiteral("Accepted events, one JSON line each."),
                                    QStringLiteral("file"));
    const QCommandLineOption requests(QStringLiteral("requests"),
                                      QStringLiteral("Every request with its status, one JSON line each."),
                                      QStringLiteral("file"));
    // The fourth argument is the default that value() returns when the option is absent. Here it
    // keeps the server reachable from the local machine alone unless another address is given.
    const QCommandLineOption address(QStringLiteral("address"), QStringLiteral("Address to listen on."),
                                     QStringLiteral("address"), QStringLiteral("127.0.0.1"));
    const QCommandLineOption port(QStringLiteral("port"), QStringLiteral("Port (0: any free one)."),
                                  QStringLiteral("port"), QStringLiteral("0"));
    const QCommandLineOption failFirst(QStringLiteral("fail-first"),
                                       QStringLiteral("Answer 500 to the first N valid requests."), QStringLiteral("N"),
                                       QStringLiteral("0"));
    const QCommandLineOption failEach(QStringLiteral("fail-each-event"),
                                      QStringLiteral("Answer 500 to the first N valid requests of each RequestID."),
                                      QStringLiteral("N"), QStringLiteral("0"));
    const QCommandLineOption maxConnections(QStringLiteral("max-connections"),
                                            QStringLiteral("Connections open at once, handshakes included."),
                                            QStringLiteral("N"), QStringLiteral("64"));
    const QCommandLineOption idleTimeout(QStringLiteral("idle-timeout-ms"),
                                         QStringLiteral("Close a connection quiet for this long."),
                                         QStringLiteral("ms"), QStringLiteral("10000"));
    parser.addOptions({certificate, privateKey, signingKey, events, requests, address, port, failFirst, failEach,
                       maxConnections, idleTimeout});
    // For --help or an unknown option this call prints its message and ends the process, so the
    // code below sees parsed options only.
    parser.process(app);

    // These four have no usable default, so they are checked by presence. The loop holds pointers
    // to avoid copying the options, and stops at the first one missing.
    for (const auto* required : {&certificate, &privateKey, &signingKey, &events})
        if (!parser.isSet(*required))
            return fail(QStringLiteral("--") + required->names().first() + QStringLiteral(" is required"));

    kelpa::collector::CollectorOptions options;
    bool ok = false;
    // An unreadable file and one without a PEM certificate both give an empty list, so one message
    // covers the two cases.
    const auto chain = QSslCertificate::fromPath(parser.value(certificate), QSsl::Pem);
    if (chain.isEmpty()) return fail(QStringLiteral("no certificate in '") + parser.value(certificate) + u'\'');
    const QByteArray keyPem = readFile(parser.value(privateKey), &ok);
    if (!ok) return fail(QStringLiteral("cannot read '") + parser.value(privateKey) + u'\'');
    // QSslKey must be told the algorithm and is null when the data does not fit it, so RSA is
    // tried first and EC second.
    QSslKey key(keyPem, QSsl::Rsa, QSsl::Pem);
    if (key.isNull()) key = QSslKey(keyPem, QSsl::Ec, QSsl::Pem);
    if (key.isNull()) return fail(QStringLiteral("no RSA or EC private key in '") + parser.value(privateKey) + u'\'');
    options.tls = QSslConfiguration::defaultConfiguration();
    // The server's own certificate must come first in the file, followed by its intermediates, and
    // the private key set next must belong to that first certificate.
    options.tls.setLocalCertificateChain(chain);
    options.tls.setPrivateKey(key);

    // Trimming drops the line break that editors leave at the end of a file, which would otherwise
    // become part of the HMAC key and make signatures differ.
    options.signingKey = readFile(parser.value(signingKey), &ok).trimmed();
    if (!ok) return fail(QStringLiteral("cannot read the signing key file"));
    // The 32 characters are themselves the key bytes. The message names the expected form without
    // showing what the file held.
    if (!QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(QString::fromLatin1(options.signingKey)).hasMatch())
        return fail(QStringLiteral("the signing key file must hold 32 lower-case hexadecimal characters"));

    // QHostAddress parses numeric addresses and does no name lookup, so a host name ends up in the
    // error below.
    options.address = QHostAddress(parser.value(address));
    if (options.address.isNull()) return fail(QStringLiteral("not an address: ") + parser.value(address));
    options.port = static_cast<quint16>(parser.value(port).toUInt(&ok));
    if (!ok) return fail(QStringLiteral("not a port: ") + parser.value(port));
    // Text that is not a number gives 0 here, which leaves the deliberate failures switched off;
    // the same holds for the next option.
    options.failFirst = parser.value(failFirst).toInt();
    options.failEachEvent = parser.value(failEach).toInt();
    // With a bound of 0 the server would abort the first connection it took, hence the minimum of
    // 1.
    options.maximumConnections = parser.value(maxConnections).toInt(&ok);
    if (!ok || options.maximumConnections < 1) return fail(QStringLiteral("--max-connections must be at least 1"));
    // The same value limits the TLS handshake and the silence allowed afterwards.
    options.idleTimeoutMs = parser.value(idleTimeout).toInt(&ok);
    if (!ok || options.idleTimeoutMs < 1) return fail(QStringLiteral("--idle-timeout-ms must be at least 1"));
    options.eventsFile = parser.value(events);
    options.requestsFile = parser.value(requests);

    // The server gets its own copy of the options, so they can still be read below. It is created
    // after the application object, which its sockets and timers rely on, and is destroyed before
    // it.
    kelpa::collector::CollectorServer server(options);
    QString error;
    if (!server.start(&error)) return fail(error);
    // The port comes from the server, since with --port 0 the system picks it and the option would
    // still say 0. Qt::endl flushes, so a script reading the output through a pipe sees the line
    // at once.
    QTextStream(stdout) << "listening on " << options.address.toString() << ':' << server.port() << Qt::endl;
    // Connections are handled from this event loop; those arriving between start() and here wait
    // until it runs.
    return app.exec();
}
