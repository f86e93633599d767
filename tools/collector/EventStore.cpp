/*
 * Keeps events in one SQL table, in SQLite or PostgreSQL, and reads them back. A write opens the
 * database when needed and puts the whole batch through one transaction, so outcomes other than
 * failed are handed out only after the commit. When the transaction fails, the connection is
 * closed and marked unopened, and the next write starts with a new one. The unique request_id
 * column tells new events from repeats, and the stored digest tells a repeat from a conflict.
 * Reading uses a separate connection of its own and creates neither file nor table.
 */
#include "EventStore.h"

#include <QAtomicInt>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrlQuery>

#include <algorithm>
#include <numeric>

namespace kelpa::collector {

namespace {

// A non-empty URL decides, whatever sqliteFile holds: the command line fills that path with its
// default even when PostgreSQL is chosen.
bool isPostgresql(const DatabaseOptions& options) {
    return !options.postgresql.isEmpty();
}

// The events table. The row's sequence number gives the order of writing; the RequestID is unique,
// which is what makes a retried event one row, whichever collector took it and when.
QString createTableSql(bool postgresql) {
    // The columns without NOT NULL, action and campaign_id, are the ones textOrNull() may leave
    // empty. %1 is the type of received_at, which differs between the databases.
    const QString common = QStringLiteral(
        "request_id TEXT NOT NULL UNIQUE, body_sha256 TEXT NOT NULL, received_at %1 NOT NULL, "
        "client_id TEXT NOT NULL, name TEXT NOT NULL, action TEXT, campaign_id TEXT, "
        "installer_version TEXT NOT NULL, session_id BIGINT NOT NULL, device_id TEXT NOT NULL, "
        "os_version TEXT NOT NULL, platform TEXT NOT NULL, brand TEXT NOT NULL, "
        "engagement_time_msec BIGINT NOT NULL, params TEXT NOT NULL");
    return postgresql ? QStringLiteral(
                            "CREATE TABLE IF NOT EXISTS events (seq BIGINT GENERATED ALWAYS AS IDENTITY "
                            "PRIMARY KEY, ") +
                            common.arg(QStringLiteral("TIMESTAMPTZ")) + u')'
                      : QStringLiteral("CREATE TABLE IF NOT EXISTS events (seq INTEGER PRIMARY KEY, ") +
                            common.arg(QStringLiteral("TEXT")) + u')';
}

// DO NOTHING turns a duplicate into zero affected rows instead of an error; in PostgreSQL an error
// would make the rest of the transaction unusable.
const QString insertSql = QStringLiteral(
    "INSERT INTO events (request_id, body_sha256, received_at, client_id, name, action, campaign_id, "
    "installer_version, session_id, device_id, os_version, platform, brand, engagement_time_msec, params) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (request_id) DO NOTHING");

// A missing or non-string value gives an invalid QVariant, which is bound as SQL NULL.
QVariant textOrNull(const QJsonValue& value) {
    return value.isString() ? QVariant(value.toString()) : QVariant();
}

// The file is made private before SQLite first opens it; SQLite gives its journal files the
// database file's mode.
bool makePrivateFile(const QString& path, QString* error) {
    if (QFileInfo::exists(path)) return true;
    QFile file(path);
    // NewOnly makes this fail if the file has appeared since the check above, so a database just
    // made by another process is never truncated.
    if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        return true;
    if (QFileInfo::exists(path)) return true;  // made by another collector meanwhile
    *error = QStringLiteral("cannot create '") + path + QStringLiteral("': ") + file.errorString();
    return false;
}

bool run(QSqlDatabase& db, const QString& sql, QString* error) {
    QSqlQuery query(db);
    if (query.exec(sql)) return true;
    *error = query.lastError().text();
    return false;
}

}  // namespace

QString databaseLabel(const DatabaseOptions& options) {
    if (!isPostgresql(options)) return QStringLiteral("SQLite ") + options.sqliteFile;
    // The label ends up in error messages, so the password is left out of it.
    return QStringLiteral("PostgreSQL ") + options.postgresql.toString(QUrl::RemovePassword);
}

// Registers the database under the given connection name and opens it. An invalid QSqlDatabase
// signals failure, with the reason in error. Qt ties a connection to the thread that made it, so
// it must be used there.
QSqlDatabase openDatabase(const DatabaseOptions& options, const QString& connection, QString* error) {
    const QString driver = isPostgresql(options) ? QStringLiteral("QPSQL") : QStringLiteral("QSQLITE");
    if (!QSqlDatabase::isDriverAvailable(driver)) {
        *error = QStringLiteral("the Qt SQL driver ") + driver + QStringLiteral(" is not installed");
        return {};
    }
    QSqlDatabase db = QSqlDatabase::addDatabase(driver, connection);
    if (isPostgresql(options)) {
        const QUrl& url = options.postgresql;
        db.setHostName(url.host());
        // port() is -1 when the URL names none; the driver's default then applies.
        if (url.port() > 0) db.setPort(url.port());
        // Drops the leading slash: "/events" becomes "events".
        db.setDatabaseName(url.path().mid(1));
        db.setUserName(url.userName());
        if (!url.password().isEmpty()) db.setPassword(url.password());
        // A server that does not answer fails the batch after a while instead of holding it.
        QStringList connectOptions{QStringLiteral("connect_timeout=5")};
        // Options from the URL follow the timeout: "?sslmode=require" gives
        // "connect_timeout=5;sslmode=require".
        for (const auto& [key, value] : QUrlQuery(url).queryItems(QUrl::FullyDecoded))
            connectOptions.append(key + u'=' + value);
        db.setConnectOptions(connectOptions.join(u';'));
    } else {
        // SQLite would create a missing file on opening, and a reader would then see an empty
        // database instead of an error. EventStore::open() makes its file before it comes here.
        if (!QFileInfo::exists(options.sqliteFile)) {
            *error = QStringLiteral("no database file '") + options.sqliteFile + u'\'';
            return {};
        }
        db.setDatabaseName(options.sqliteFile);
        // Another collector or a report on the same file holds the lock briefly; wait for it.
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=10000"));
    }
    if (!db.open()) {
        *error = QStringLiteral("cannot open ") + databaseLabel(options) + QStringLiteral(": ") + db.lastError().text();
        // The handle is let go first, because Qt expects no live copy of a connection when its
        // name is removed.
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(connection);
        return {};
    }
    return db;
}

EventStore::EventStore(DatabaseOptions options) : m_options(std::move(options)) {
    // The counter gives each store in the process its own connection name, such as kelpa-events-0;
    // adding a name twice would replace the first connection.
    static QAtomicInt stores;
    m_connection = QStringLiteral("kelpa-events-%1").arg(stores.fetchAndAddRelaxed(1));
}

EventStore::~EventStore() {
    if (QSqlDatabase::contains(m_connection)) {
        // The false keeps Qt from opening a closed connection just to close it again.
        QSqlDatabase::database(m_connection, false).close();
        QSqlDatabase::removeDatabase(m_connection);
    }
}

// Does nothing once open. m_open is set only after the last step, so a failure anywhere makes the
// next call run through all of them again.
bool EventStore::open(QString* error) {
    if (m_open) return true;
    // The name may still be registered from an attempt that failed partway or from a connection
    // that write() closed.
    if (QSqlDatabase::contains(m_connection)) QSqlDatabase::removeDatabase(m_connection);
    if (!isPostgresql(m_options) && !makePrivateFile(m_options.sqliteFile, error)) return false;
    QSqlDatabase db = openDatabase(m_options, m_connection, error);
    if (!db.isValid()) return false;
    if (!isPostgresql(m_options)) {
        // Writes go to a write-ahead log synced at each commit: an answered event is on disk, and
        // readers (the report) do not stop writers.
        QSqlQuery mode(db);
        if (!mode.exec(QStringLiteral("PRAGMA journal_mode=WAL")) ||
            !run(db, QStringLiteral("PRAGMA synchronous=FULL"), error)) {
            if (error->isEmpty()) *error = mode.lastError().text();
            return false;
        }
        if (m_options.sqliteMaximumBytes > 0) {
            QSqlQuery pageSize(db);
            if (!pageSize.exec(QStringLiteral("PRAGMA page_size")) || !pageSize.next()) {
                *error = pageSize.lastError().text();
                return false;
            }
            // Rounds down to whole pages: 1000000 bytes with 4096-byte pages give 244. A limit
            // below one page still gives 1. Once the file may not grow further, an insert that
            // needs a new page fails, and its batch with it.
            const qint64 pages = std::max<qint64>(1, m_options.sqliteMaximumBytes / pageSize.value(0).toLongLong());
            if (!run(db, QStringLiteral("PRAGMA max_page_count=%1").arg(pages), error)) return false;
        }
    }
    // Two collectors starting together may both try to create the table; one of them finds it made.
    QString createError;
    if (!run(db, createTableSql(isPostgresql(m_options)), &createError) &&
        !db.tables().contains(QStringLiteral("events"))) {
        *error = createError;
        return false;
    }
    m_open = true;
    return true;
}

// Outcomes match the batch by index. They start as failed, so returning early when the database
// cannot be opened already gives the right answer.
QList<StoreOutcome> EventStore::write(const QList<StoredEvent>& batch, QString* error) {
    QList<StoreOutcome> outcomes(batch.size(), StoreOutcome::failed);
    if (!open(error)) return outcomes;
    if (writeInTransaction(batch, &outcomes, error)) return outcomes;
    // Some entries may already say recorded for rows that the rollback is about to undo.
    outcomes.fill(StoreOutcome::failed);
    // The connection may be broken (a restarted server); the next batch opens a new one.
    QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    // The prepared queries were local to writeInTransaction() and are gone by now, so nothing
    // still uses the connection when it is closed.
    db.rollback();
    db.close();
    m_open = false;
    return outcomes;
}

// Needs an open connection. On false the transaction may still be open and the outcomes half
// filled; write() rolls back and resets them.
bool EventStore::writeInTransaction(const QList<StoredEvent>& batch, QList<StoreOutcome>* outcomes, QString* error) {
    QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    if (!db.transaction()) {
        *error = db.lastError().text();
        return false;
    }
    QSqlQuery insert(db);
    QSqlQuery lookup(db);
    if (!insert.prepare(insertSql) ||
        !lookup.prepare(QStringLiteral("SELECT body_sha256 FROM events WHERE request_id = ?"))) {
        *error = insert.lastError().isValid() ? insert.lastError().text() : lookup.lastError().text();
        return false;
    }
    // Rows are written in RequestID order, so two collectors writing overlapping batches wait for
    // each other in one order and never deadlock.
    QList<qsizetype> order(batch.size());
    // Indexes are sorted instead of events, so results can go back to the caller's positions. For
    // RequestIDs b, a, c the order becomes 1, 0, 2, and the outcome for a still lands at index 1.
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(),
              [&](qsizetype a, qsizetype b) { return batch[a].requestId < batch[b].requestId; });
    for (const qsizetype i : order) {
        const StoredEvent& event = batch[i];
        const QJsonObject body = event.document;
        // Each request makes one row, taken from the first element of its events array.
        const QJsonObject item = body.value(QLatin1String("events")).toArray().at(0).toObject();
        const QJsonObject params = item.value(QLatin1String("params")).toObject();
        const QString requestId = QString::fromLatin1(event.requestId);
        // Values are bound by position, so their order must be the column order of insertSql. The
        // last one keeps the complete params object, including fields that have a column of their
        // own; readEvents() returns params from it.
        const QVariant values[] = {
            requestId,
            QString::fromLatin1(event.bodyDigest.toHex()),
            event.receivedAt.toUTC().toString(Qt::ISODateWithMs),
            body.value(QLatin1String("client_id")).toString(),
            item.value(QLatin1String("name")).toString(),
            textOrNull(params.value(QLatin1String("action"))),
            textOrNull(params.value(QLatin1String("campaign_id"))),
            params.value(QLatin1String("installer_version")).toString(),
            params.value(QLatin1String("session_id")).toInteger(),
            params.value(QLatin1String("device_id")).toString(),
            params.value(QLatin1String("os_version")).toString(),
            params.value(QLatin1String("platform")).toString(),
            params.value(QLatin1String("brand")).toString(),
            params.value(QLatin1String("engagement_time_msec")).toInteger(),
            QString::fromUtf8(QJsonDocument(params).toJson(QJsonDocument::Compact)),
        };
        for (int column = 0; column < int(std::size(values)); ++column) insert.bindValue(column, values[column]);
        if (!insert.exec()) {
            *error = insert.lastError().text();
            return false;
        }
        // One affected row means the event is new; zero means its RequestID was already there.
        if (insert.numRowsAffected() == 1) {
            (*outcomes)[i] = StoreOutcome::recorded;
            continue;
        }
        // The lookup runs in the same transaction, so it also sees rows written earlier in this
        // batch. Two events with one RequestID and equal bodies give recorded for one and
        // alreadyRecorded for the other.
        lookup.bindValue(0, requestId);
        if (!lookup.exec() || !lookup.next()) {
            *error = lookup.lastError().isValid() ? lookup.lastError().text() : QStringLiteral("a row vanished");
            return false;
        }
        // Both sides are lowercase hex text of the digest, the form in which the insert stored it.
        const bool same = lookup.value(0).toString().toLatin1() == event.bodyDigest.toHex();
        (*outcomes)[i] = same ? StoreOutcome::alreadyRecorded : StoreOutcome::conflict;
    }
    // Until this succeeds no row is permanent; a failure here turns every outcome of the batch
    // into failed.
    if (!db.commit()) {
        *error = db.lastError().text();
        return false;
    }
    return true;
}

// Returns the events in order of their sequence number. An empty list can mean an empty table or a
// failure, so the caller has to look at error as well.
QList<QJsonObject> readEvents(const DatabaseOptions& options, QString* error) {
    static QAtomicInt readers;
    const QString connection = QStringLiteral("kelpa-read-%1").arg(readers.fetchAndAddRelaxed(1));
    QList<QJsonObject> events;
    {
        // The inner block destroys the query and the database handle before the connection name is
        // removed below.
        QSqlDatabase db = openDatabase(options, connection, error);
        if (!db.isValid()) return events;
        QSqlQuery query(db);
        if (!query.exec(
                QStringLiteral("SELECT request_id, received_at, client_id, name, params FROM events ORDER BY seq"))) {
            *error = query.lastError().text();
        }
        // After a failed query next() returns false at once, so the list stays empty.
        while (query.next()) {
            events.append(QJsonObject{
                {QStringLiteral("request_id"), query.value(0).toString()},
                {QStringLiteral("received_at"), query.value(1).toString()},
                {QStringLiteral("client_id"), query.value(2).toString()},
                {QStringLiteral("name"), query.value(3).toString()},
                {QStringLiteral("params"), QJsonDocument::fromJson(query.value(4).toString().toUtf8()).object()}});
        }
    }
    QSqlDatabase::removeDatabase(connection);
    return events;
}

}  // namespace kelpa::collector
