/*
 * Reads the events table into figures per version and campaign and lays them out as plain text.
 * readFunnel() runs one query for the total and three for stages, failures and download durations,
 * and merges these in one map, so a group found by only one of them still gets its row. Grouping
 * goes by the stored texts, while the rows carry shortened, printable forms. funnelTable() works
 * from the finished Funnel alone and needs no database.
 */
#include "FunnelReport.h"

#include <QSqlError>
#include <QSqlQuery>

#include <algorithm>

namespace kelpa::collector {

namespace {

using Key = std::pair<QString, QString>;  // installer version, campaign

// Texts come from the installers' events: shown with control characters replaced and bounded.
QString printable(const QString& text) {
    // Cut first, then cleaned: a text of 60 characters becomes its first 48 and an ellipsis, one
    // of 48 stays whole.
    QString shown = text.left(48);
    for (QChar& c : shown)
        if (!c.isPrint()) c = QChar::ReplacementCharacter;
    return text.size() > shown.size() ? shown + QChar(0x2026) : shown;
}

// A parameter of the event's own, read from its JSON text by the database.
QString parameter(const DatabaseOptions& options, const char* key) {
    // The key is pasted into the SQL as it stands, so it must be a fixed name from the code, never
    // a text from an event. PostgreSQL's ->> yields text, while SQLite's json_extract keeps a
    // number a number; callers have to cope with both.
    return options.postgresql.isEmpty() ? QStringLiteral("json_extract(params, '$.%1')").arg(QLatin1String(key))
                                        : QStringLiteral("(params::jsonb ->> '%1')").arg(QLatin1String(key));
}

// Two result columns, 0 and 1: the queries put them first, the row lookup reads them there, and
// GROUP BY 1, 2 refers to them by position. Events without a campaign share the group '(none)'.
const QString groupColumns = QStringLiteral("installer_version, COALESCE(campaign_id, '(none)')");

bool exec(QSqlQuery& query, const QString& sql, QString* error) {
    if (query.exec(sql)) return true;
    *error = query.lastError().text();
    return false;
}

// Takes a copy because it sorts. 4, 1, 3 give 3; 4, 1, 3, 10 give (3 + 4) / 2 = 3.5.
std::optional<double> median(QList<double> values) {
    if (values.isEmpty()) return std::nullopt;
    std::sort(values.begin(), values.end());
    const qsizetype middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// 30 of 120 read "30 (25%)"; with nothing started only the count is shown, which also avoids the
// division by zero.
QString share(qint64 count, qint64 of) {
    if (of == 0) return QString::number(count);
    return QStringLiteral("%1 (%2%)").arg(count).arg(100.0 * double(count) / double(of), 0, 'f', 0);
}

}  // namespace

std::optional<Funnel> readFunnel(const DatabaseOptions& options, QString* error) {
    // Qt SQL finds connections by name and replaces one whose name is used again, so each call
    // takes a new number.
    static int readers = 0;
    const QString connection = QStringLiteral("kelpa-funnel-%1").arg(++readers);
    std::optional<Funnel> funnel;
    {
        QSqlDatabase db = openDatabase(options, connection, error);
        if (!db.isValid()) return funnel;
        Funnel result;
        result.source = databaseLabel(options);
        QMap<Key, FunnelRow> rows;
        // Finds or creates the group's row from columns 0 and 1. The map key is the full stored
        // text, so two versions that differ only after the 48th character stay separate although
        // they are shown alike.
        auto row = [&](const QSqlQuery& query) -> FunnelRow& {
            const Key key{query.value(0).toString(), query.value(1).toString()};
            FunnelRow& found = rows[key];
            found.installerVersion = printable(key.first);
            found.campaign = printable(key.second);
            return found;
        };

        // Checked first, so that a database without the table gives a plain explanation instead of
        // the driver's SQL error.
        if (!db.tables().contains(QStringLiteral("events"))) {
            *error = result.source + QStringLiteral(" holds no events table (no collector has written to it)");
            return funnel;
        }
        QSqlQuery query(db);
        if (!exec(query, QStringLiteral("SELECT COUNT(*) FROM events"), error) || !query.next()) return funnel;
        result.events = query.value(0).toLongLong();

        // Runs per stage: a run is one session of one device.
        if (!exec(query,
                  QStringLiteral("SELECT %1, action, COUNT(DISTINCT device_id || '/' || CAST(session_id AS TEXT)) "
                                 "FROM events WHERE action IN ('installer_launched', 'download_started', "
                                 "'download_completed', 'install_completed') GROUP BY 1, 2, 3")
                      .arg(groupColumns),
                  error))
            return funnel;
        // One result row per group and action. DISTINCT counts a session once per action: a run
        // that started its download twice still adds 1 to downloadStarted.
        while (query.next()) {
            FunnelRow& r = row(query);
            const QString action = query.value(2).toString();
            const qint64 runs = query.value(3).toLongLong();
            if (action == QLatin1String("installer_launched")) r.started = runs;
            if (action == QLatin1String("download_started")) r.downloadStarted = runs;
            if (action == QLatin1String("download_completed")) r.downloadCompleted = runs;
            if (action == QLatin1String("install_completed")) r.installed = runs;
        }

        if (!exec(query,
                  QStringLiteral("SELECT %1, action, COALESCE(%2, '(none)'), COUNT(*) FROM events "
                                 "WHERE action IN ('download_failed', 'install_failed') GROUP BY 1, 2, 3, 4")
                      .arg(groupColumns, parameter(options, "error_type")),
                  error))
            return funnel;
        // Keyed by action and error type together, such as "download_failed timeout". These are
        // events, not runs: three failed attempts in one session count 3.
        while (query.next())
            row(query).failures[query.value(2).toString() + u' ' + printable(query.value(3).toString())] =
                query.value(4).toLongLong();

        if (!exec(query,
                  QStringLiteral("SELECT %1, %2 FROM events WHERE action = 'download_completed'")
                      .arg(groupColumns, parameter(options, "download_duration_sec")),
                  error))
            return funnel;
        // A median needs all values of a group at once, so they are gathered here under the same
        // stored-text key as the rows.
        QMap<Key, QList<double>> durations;
        while (query.next()) {
            bool isNumber = false;
            const double seconds = query.value(2).toDouble(&isNumber);
            // An event without a duration arrives as SQL null; counting it as 0 would pull the
            // median down. Numeric text, as PostgreSQL returns it, converts like a number.
            if (isNumber && !query.value(2).isNull())
                durations[{query.value(0).toString(), query.value(1).toString()}] << seconds;
        }
        for (auto it = durations.cbegin(); it != durations.cend(); ++it) {
            FunnelRow& r = rows[it.key()];
            r.installerVersion = printable(it.key().first);
            r.campaign = printable(it.key().second);
            // The number of durations behind the median, which can differ from downloadCompleted,
            // a count of runs.
            r.downloads = it->size();
            r.medianDownloadSeconds = median(*it);
        }
        // In map order, by version and then campaign, compared as text: "1.10" comes before "1.9".
        result.rows = rows.values();
        // Set only here, after the last query, so an early return hands back an empty optional and
        // not half-filled figures.
        funnel = std::move(result);
    }
    // The block above has ended, so db and query no longer exist; Qt requires that no handle uses
    // a connection when it is removed.
    QSqlDatabase::removeDatabase(connection);
    return funnel;
}

QString funnelTable(const Funnel& funnel) {
    const QStringList header{QStringLiteral("version"),        QStringLiteral("campaign"),
                             QStringLiteral("started"),        QStringLiteral("download started"),
                             QStringLiteral("completed"),      QStringLiteral("installed"),
                             QStringLiteral("median download")};
    QList<QStringList> lines{header};
    for (const FunnelRow& r : funnel.rows) {
        const QString medianText =
            r.medianDownloadSeconds
                ? QStringLiteral("%1 s (%2)").arg(*r.medianDownloadSeconds, 0, 'f', 1).arg(r.downloads)
                : QStringLiteral("-");
        lines.append({r.installerVersion, r.campaign, QString::number(r.started), share(r.downloadStarted, r.started),
                      share(r.downloadCompleted, r.started), share(r.installed, r.started), medianText});
    }
    // Each column is as wide as its longest cell, the header included, which is why all lines are
    // collected before any is printed.
    QList<qsizetype> widths(header.size(), 0);
    for (const QStringList& line : lines)
        for (qsizetype c = 0; c < line.size(); ++c) widths[c] = std::max(widths[c], line[c].size());

    QString text = QStringLiteral(
                       "Install funnel from %1 events in %2\n"
                       "Stages count installer runs; percentages are of the runs started.\n\n")
                       .arg(funnel.events)
                       .arg(funnel.source);
    for (const QStringList& line : lines) {
        QStringList cells;
        // Version and campaign are aligned left, the figures right.
        for (qsizetype c = 0; c < line.size(); ++c)
            cells << (c < 2 ? line[c].leftJustified(widths[c]) : line[c].rightJustified(widths[c]));
        text += cells.join(QStringLiteral("  ")).trimmed() + u'\n';
    }
    bool anyFailure = false;
    for (const FunnelRow& r : funnel.rows) {
        for (auto it = r.failures.cbegin(); it != r.failures.cend(); ++it) {
            // The heading is written once, before the first failure found in any group; if none is
            // found, the closing line says so instead.
            if (!anyFailure) text += QStringLiteral("\nfailures (events)\n");
            anyFailure = true;
            // Reuses the table's first two widths, so versions and campaigns stand under their
            // columns above.
            text += QStringLiteral("%1  %2  %3  %4\n")
                        .arg(r.installerVersion.leftJustified(widths[0]), r.campaign.leftJustified(widths[1]), it.key())
                        .arg(*it);
        }
    }
    if (!anyFailure) text += QStringLiteral("\nno failures\n");
    return text;
}

}  // namespace kelpa::collector
