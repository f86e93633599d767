// kelpa-collector: the analytics collection endpoint over HTTPS, and what reads its database.
//
//   kelpa-collector --certificate CERT.pem --private-key KEY.pem --signing-key-file KEY
//                   [--sqlite FILE | --postgresql URL] [--address 127.0.0.1] [--port 443] [--requests FILE]
//                   [--fail-first N] [--fail-each-event N] [--max-connections 64] [--idle-timeout-ms 10000]
//   kelpa-collector report [--sqlite FILE | --postgresql URL] --chart FUNNEL.png [--table FUNNEL.txt]
//   kelpa-collector events [--sqlite FILE | --postgresql URL]
//
// Prints "listening on ADDRESS:PORT" once it accepts connections. The signing key is read from its
// file and never printed.
#include "CollectorServer.h"
#include "DatabaseArguments.h"
#include "ReportCommand.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>
#include <QSslKey>
#include <QTextStream>

namespace {

// Sets *ok instead of leaving callers to judge by the contents: an empty file gives true and an
// empty array, a file that cannot be opened gives false and the same array.
QByteArray readFile(const QString& path, bool* ok) {
    QFile file(path);
    *ok = file.open(QIODevice::ReadOnly);
    return *ok ? file.readAll() : QByteArray();
}

int fail(const QString& message) {
    QTextStream(stderr) << "kelpa-collector: " << message << '\n';
    return 1;
}

}  // namespace

// Hands over to a database command or fills CollectorOptions step by step, returning status 1 at
// the first check that fails; the server is built after the last check, so a failed check leaves
// no port opened.
int main(int argc, char** argv) {
    // Decided on the raw arguments because each command creates its own application object, and a
    // process may hold just one. argv is passed on whole: the command word stays in it as the
    // single positional argument that the commands' parser expects.
    if (argc > 1 && qstrcmp(argv[1], "report") == 0) return kelpa::collector::runReport(argc, argv);
    if (argc > 1 && qstrcmp(argv[1], "events") == 0) return kelpa::collector::runEvents(argc, argv);
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Receives installer analytics events at https://ADDRESS:PORT/v1/installer/collect (POST), checks each\n"
        "request's signature and form, and records each accepted event once in the database. The installer\n"
        "sends to https://ANALYTICS_HOST/v1/installer/collect on port 443: in a deployment, give\n"
        "--address 0.0.0.0 (or the host's address) and --port 443.\n"
        "Other commands: 'kelpa-collector report --help' (the install funnel as a chart and a table),\n"
        "'kelpa-collector events --help' (the stored events as JSON lines)."));
    parser.addHelpOption();
    const kelpa::collector::DatabaseArguments database;
    const QCommandLineOption certificate(QStringLiteral("certificate"), QStringLiteral("PEM certificate chain."),
                                         QStringLiteral("file"));
    const QCommandLineOption privateKey(QStringLiteral("private-key"), QStringLiteral("PEM private key."),
                                        QStringLiteral("file"));
    const QCommandLineOption signingKey(QStringLiteral("signing-key-file"),
                                        QStringLiteral("File holding the signing key."), QStringLiteral("file"));
    const QCommandLineOption requests(QStringLiteral("requests"),
                                      QStringLiteral("Every request with its status, one JSON line each."),
                                      QStringLiteral("file"));
    const QCommandLineOption address(
        QStringLiteral("address"),
        QStringLiteral("Address to listen on (default 127.0.0.1: loopback only; 0.0.0.0: every address)."),
        QStringLiteral("address"), QStringLiteral("127.0.0.1"));
    const QCommandLineOption port(QStringLiteral("port"),
                                  QStringLiteral("Port (default 0: any free one, printed when listening)."),
                                  QStringLiteral("port"), QStringLiteral("0"));
    const QCommandLineOption failFirst(QStringLiteral("fail-first"),
                                       QStringLiteral("Answer 500 to the first N valid requests."), QStringLiteral("N"),
                                       QStringLiteral("0"));
    const QCommandLineOption failEach(QStringLiteral("fail-each-event"),
                                      QStringLiteral("Answer 500 to the first N valid requests of each RequestID."),
                                      QStringLiteral("N"), QStringLiteral("0"));
    const QCommandLineOption maxConnections(
        QStringLiteral("max-connections"),
        QStringLiteral("Connections open at once, handshakes included (default 64)."), QStringLiteral("N"),
        QStringLiteral("64"));
    const QCommandLineOption idleTimeout(QStringLiteral("idle-timeout-ms"),
                                         QStringLiteral("Close a connection quiet for this long (default 10000)."),
                                         QStringLiteral("ms"), QStringLiteral("10000"));
    parser.addOptions({certificate, privateKey, signingKey, requests, address, port, failFirst, failEach,
                       maxConnections, idleTimeout});
    database.addTo(parser);
    // Added beside the shared database options, which report and events also take, so the bound
    // belongs to the server command alone.
    const QCommandLineOption sqliteMaximum(
        QStringLiteral("sqlite-max-bytes"),
        QStringLiteral("Let the SQLite file grow no larger: once full, events are answered 500 (0: no bound)."),
        QStringLiteral("bytes"), QStringLiteral("0"));
    parser.addOption(sqliteMaximum);
    parser.process(app);

    for (const auto* required : {&certificate, &privateKey, &signingKey})
        if (!parser.isSet(*required))
            return fail(QStringLiteral("--") + required->names().first() + QStringLiteral(" is required"));

    kelpa::collector::CollectorOptions options;
    bool ok = false;
    // A missing file and a file without a PEM certificate both give an empty list, hence one
    // message for both. The server's own certificate comes first in the file, the intermediate
    // ones after it, as TLS sends them in list order.
    const auto chain = QSslCertificate::fromPath(parser.value(certificate), QSsl::Pem);
    if (chain.isEmpty()) return fail(QStringLiteral("no certificate in '") + parser.value(certificate) + u'\'');
    const QByteArray keyPem = readFile(parser.value(privateKey), &ok);
    if (!ok) return fail(QStringLiteral("cannot read '") + parser.value(privateKey) + u'\'');
    // A QSslKey is null when the PEM does not fit the algorithm asked for, so RSA is tried first
    // and EC on the same bytes after it.
    QSslKey key(keyPem, QSsl::Rsa, QSsl::Pem);
    if (key.isNull()) key = QSslKey(keyPem, QSsl::Ec, QSsl::Pem);
    if (key.isNull()) return fail(QStringLiteral("no RSA or EC private key in '") + parser.value(privateKey) + u'\'');
    options.tls = QSslConfiguration::defaultConfiguration();
    options.tls.setLocalCertificateChain(chain);
    options.tls.setPrivateKey(key);

    // Trimming drops the line break an editor adds at the end: 32 characters plus a newline pass
    // the form check, 31 or an upper-case digit do not. The characters stay as text and are not
    // decoded to 16 bytes, and the error messages leave the key out.
    options.signingKey = readFile(parser.value(signingKey), &ok).trimmed();
    if (!ok) return fail(QStringLiteral("cannot read the signing key file"));
    if (!QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(QString::fromLatin1(options.signingKey)).hasMatch())
        return fail(QStringLiteral("the signing key file must hold 32 lower-case hexadecimal characters"));

    // Takes a literal IPv4 or IPv6 address; a host name is not looked up and gives a null address,
    // which is refused.
    options.address = QHostAddress(parser.value(address));
    if (options.address.isNull()) return fail(QStringLiteral("not an address: ") + parser.value(address));
    options.port = static_cast<quint16>(parser.value(port).toUInt(&ok));
    if (!ok) return fail(QStringLiteral("not a port: ") + parser.value(port));
    options.failFirst = parser.value(failFirst).toInt();
    options.failEachEvent = parser.value(failEach).toInt();
    // A text that is no number gives 0 with ok false; the ok test also refuses values beyond the
    // range of int.
    options.maximumConnections = parser.value(maxConnections).toInt(&ok);
    if (!ok || options.maximumConnections < 1) return fail(QStringLiteral("--max-connections must be at least 1"));
    options.idleTimeoutMs = parser.value(idleTimeout).toInt(&ok);
    if (!ok || options.idleTimeoutMs < 1) return fail(QStringLiteral("--idle-timeout-ms must be at least 1"));
    QString error;
    if (!database.read(parser, &options.database, &error)) return fail(error);
    // Set after read() has filled the same structure. The value is 64-bit, so a bound such as
    // 4294967296 (4 GiB) is accepted where toInt() would fail.
    options.database.sqliteMaximumBytes = parser.value(sqliteMaximum).toLongLong(&ok);
    if (!ok || options.database.sqliteMaximumBytes < 0)
        return fail(QStringLiteral("--sqlite-max-bytes must be 0 or more"));
    options.requestsFile = parser.value(requests);

    kelpa::collector::CollectorServer server(options);
    if (!server.start(&error)) return fail(error);
    // Printed once start() has succeeded. With --port 0 options.port is still 0, so the number
    // comes from server.port(); Qt::endl flushes, so a program waiting on a pipe sees the line at
    // once.
    QTextStream(stdout) << "listening on " << options.address.toString() << ':' << server.port() << Qt::endl
                        << "events go to " << kelpa::collector::databaseLabel(options.database) << Qt::endl;
    // server is a local declared after app, so it lives for as long as the event loop runs and is
    // destroyed before app.
    return app.exec();
}
