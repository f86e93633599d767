/*
 * Picks the events database from the parsed command line: the SQLite path, default included, is
 * filled in first, and a checked PostgreSQL URL is added only when given.
 */
#include "DatabaseArguments.h"

namespace kelpa::collector {

bool DatabaseArguments::read(const QCommandLineParser& parser, DatabaseOptions* options, QString* error) const {
    if (parser.isSet(sqlite) && parser.isSet(postgresql)) {
        *error = QStringLiteral("give --sqlite or --postgresql, not both");
        return false;
    }
    options->sqliteFile = parser.value(sqlite);
    if (!parser.isSet(postgresql)) return true;
    const QUrl url(parser.value(postgresql), QUrl::StrictMode);
    // The path must hold a name after its slash: "/" has size 1 and is refused.
    if (!url.isValid() || (url.scheme() != QLatin1String("postgresql") && url.scheme() != QLatin1String("postgres")) ||
        url.path().size() < 2) {
        *error = QStringLiteral("--postgresql takes postgresql://USER@HOST:PORT/DBNAME");
        return false;
    }
    options->postgresql = url;
    return true;
}

}  // namespace kelpa::collector
