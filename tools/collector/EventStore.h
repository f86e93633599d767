#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QSqlDatabase>
#include <QString>
#include <QUrl>

namespace kelpa::collector {

// Where accepted events are kept: an SQLite file (the default, nothing to set up), or a PostgreSQL
// database that several collectors share.
struct DatabaseOptions {
    QString sqliteFile;  // used when postgresql is empty
    QUrl postgresql;     // postgresql://USER@HOST:PORT/DBNAME[?libpq options]; password from libpq's environment
    qint64 sqliteMaximumBytes = 0;  // 0: no bound; else the file grows no larger and a full file refuses writes
};

// One accepted event as it is to be stored; the document is the request body as the judge parsed it.
struct StoredEvent {
    QByteArray requestId;
    QByteArray bodyDigest;  // SHA-256 of the exact body, to tell a retry from another body
    QDateTime receivedAt;
    QJsonObject document;
};

enum class StoreOutcome {
    recorded,         // written now
    alreadyRecorded,  // this RequestID is in the database with the same body: a retry
    conflict,         // this RequestID is in the database with another body
    failed,           // nothing of the batch was written (database down, full, or refusing)
};

// The events table: one row per RequestID (its primary key), the common parameters, the action and
// the campaign as columns, and the event's parameters whole as JSON text. Used from one thread: a
// Qt SQL connection belongs to the thread that opened it.
class EventStore {
public:
    explicit EventStore(DatabaseOptions options);
    ~EventStore();
    EventStore(const EventStore&) = delete;
    EventStore& operator=(const EventStore&) = delete;

    // Opens the database and creates the table when it is missing; false with a reason on failure.
    bool open(QString* error);
    // Writes the batch in one transaction and says what became of each event, in the batch's order.
    // On any failure nothing is written, every outcome is failed, and the connection is opened
    // again for the next batch (a restarted server is then found again).
    QList<StoreOutcome> write(const QList<StoredEvent>& batch, QString* error);

private:
    bool writeInTransaction(const QList<StoredEvent>& batch, QList<StoreOutcome>* outcomes, QString* error);

    DatabaseOptions m_options;
    QString m_connection;
    bool m_open = false;
};

// Opens a Qt SQL connection of the given name to the configured database, with the driver's options;
// an invalid one with a reason on failure. Remove it with QSqlDatabase::removeDatabase().
QSqlDatabase openDatabase(const DatabaseOptions& options, const QString& connection, QString* error);
// How the configured database is named in messages: the file, or the URL without any password.
QString databaseLabel(const DatabaseOptions& options);

// The stored events in the order they were written, each as {"request_id", "received_at",
// "client_id", "name", "params"}; for tests and exports.
QList<QJsonObject> readEvents(const DatabaseOptions& options, QString* error);

}  // namespace kelpa::collector
