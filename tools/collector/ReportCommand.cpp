/*
 * Runs the two commands that read the events database and write what they find to files or
 * standard output. Both first build their application object, then hand a parser to parse(), which
 * fills the DatabaseOptions that readFunnel() or readEvents() takes. Errors go through fail() to
 * standard error with exit status 1, so error text does not mix with the table or the JSON lines
 * on standard output.
 */
#include "ReportCommand.h"

#include "DatabaseArguments.h"
#include "FunnelChart.h"

#include <QBuffer>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QSaveFile>
#include <QTextStream>

namespace kelpa::collector {

namespace {

int fail(const QString& message) {
    QTextStream(stderr) << "kelpa-collector: " << message << '\n';
    return 1;
}

// Parses the command's options; false when the program should end (an error was printed).
bool parse(QCommandLineParser& parser, const DatabaseArguments& database, DatabaseOptions* options) {
    parser.addHelpOption();
    database.addTo(parser);
    parser.addPositionalArgument(QStringLiteral("command"), QStringLiteral("The command."));
    // Needs the application object to exist already, and ends the process itself on --help or an
    // unknown option, so parse() returns false only for the errors below.
    parser.process(*QCoreApplication::instance());
    // The command word itself counts as one: 'report extra' gives two arguments and the message
    // names 'extra'.
    if (parser.positionalArguments().size() != 1) {
        fail(QStringLiteral("unexpected arguments: ") + parser.positionalArguments().mid(1).join(u' '));
        return false;
    }
    QString error;
    if (database.read(parser, options, &error)) return true;
    fail(error);
    return false;
}

// QSaveFile writes to a temporary file and commit() renames it over the target, so a short write
// or a full disk leaves an earlier file at path as it was.
bool writeWhole(const QString& path, const QByteArray& bytes, QString* error) {
    QSaveFile file(path);
    if (file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit()) return true;
    *error = QStringLiteral("cannot write '") + path + QStringLiteral("': ") + file.errorString();
    return false;
}

}  // namespace

int runReport(int argc, char** argv) {
    // The chart's text needs fonts, hence a GUI application; it draws into an image, off screen.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // This constructor picks the platform plugin, so the variable has to be set before it; a value
    // the user has set stays.
    QGuiApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Writes the install funnel per installer version and campaign: runs started, download started,\n"
                       "download completed, installed, the failure types with their counts and the median download\n"
                       "duration, as a PNG chart and a plain-text table."));
    const DatabaseArguments database;
    const QCommandLineOption chart(QStringLiteral("chart"), QStringLiteral("PNG file to write the chart to."),
                                   QStringLiteral("file"));
    const QCommandLineOption table(QStringLiteral("table"),
                                   QStringLiteral("Text file to write the table to (default: standard output)."),
                                   QStringLiteral("file"));
    parser.addOptions({chart, table});
    DatabaseOptions options;
    if (!parse(parser, database, &options)) return 1;
    if (!parser.isSet(chart)) return fail(QStringLiteral("--chart is required"));

    QString error;
    const std::optional<Funnel> funnel = readFunnel(options, &error);
    if (!funnel) return fail(error);
    const QImage image = funnelChart(*funnel);
    QByteArray png;
    {
        // The block closes the buffer before png is written out; an encoding failure returns
        // before the chart file is touched.
        QBuffer buffer(&png);
        if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "PNG"))
            return fail(QStringLiteral("cannot encode the chart"));
    }
    if (!writeWhole(parser.value(chart), png, &error)) return fail(error);
    const QByteArray text = funnelTable(*funnel).toUtf8();
    if (parser.isSet(table)) {
        if (!writeWhole(parser.value(table), text, &error)) return fail(error);
    } else {
        QTextStream(stdout) << text;
    }
    return 0;
}

int runEvents(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Prints the stored events as JSON lines, oldest first."));
    const DatabaseArguments database;
    DatabaseOptions options;
    if (!parse(parser, database, &options)) return 1;
    QString error;
    const QList<QJsonObject> events = readEvents(options, &error);
    // An empty list alone is no failure: with no stored events and no error text, nothing is
    // printed and the status is 0.
    if (!error.isEmpty()) return fail(error);
    QTextStream out(stdout);
    // Compact JSON escapes line breaks inside strings, so each event stays on one line.
    for (const QJsonObject& event : events) out << QJsonDocument(event).toJson(QJsonDocument::Compact) << '\n';
    return 0;
}

}  // namespace kelpa::collector
