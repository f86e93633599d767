#pragma once

#include "EventStore.h"

#include <QList>
#include <QMap>
#include <QString>

#include <optional>

namespace kelpa::collector {

// The install funnel of one installer version and campaign. Stages count installer runs (a device's
// session), so a download started again after a bad archive counts once; failures count events.
struct FunnelRow {
    QString installerVersion;
    QString campaign;                // "(none)" for events without one
    qint64 started = 0;              // runs that sent installer_launched
    qint64 downloadStarted = 0;      // ... download_started
    qint64 downloadCompleted = 0;    // ... download_completed
    qint64 installed = 0;            // ... install_completed
    QMap<QString, qint64> failures;  // "download_failed unknown" → events
    qint64 downloads = 0;            // download_completed events with a duration
    std::optional<double> medianDownloadSeconds;
};

struct Funnel {
    QString source;  // the database, as databaseLabel() names it
    qint64 events = 0;
    QList<FunnelRow> rows;  // by version, then campaign
};

// Reads the funnel from the database; none with a reason on failure.
std::optional<Funnel> readFunnel(const DatabaseOptions& options, QString* error);
// The funnel as a plain-text table, one line per version and campaign, then the failures.
QString funnelTable(const Funnel& funnel);

}  // namespace kelpa::collector
