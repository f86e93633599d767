#pragma once

#include "EventStore.h"

#include <QCommandLineOption>
#include <QCommandLineParser>

namespace kelpa::collector {

// The options that name the events database, shared by the server and the commands that read it.
struct DatabaseArguments {
    QCommandLineOption sqlite{
        QStringLiteral("sqlite"),
        QStringLiteral("SQLite database file of the events (default kelpa-events.sqlite; made when missing)."),
        QStringLiteral("file"), QStringLiteral("kelpa-events.sqlite")};
    QCommandLineOption postgresql{
        QStringLiteral("postgresql"),
        QStringLiteral("PostgreSQL database instead: postgresql://USER@HOST:PORT/DBNAME[?OPTION=VALUE&...] "
                       "(libpq options such as sslmode; the password from PGPASSWORD or ~/.pgpass)."),
        QStringLiteral("url")};

    void addTo(QCommandLineParser& parser) const { parser.addOptions({sqlite, postgresql}); }
    // The database the parsed options name; false with a reason when they are wrong.
    bool read(const QCommandLineParser& parser, DatabaseOptions* options, QString* error) const;
};

}  // namespace kelpa::collector
