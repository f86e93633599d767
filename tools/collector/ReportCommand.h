#pragma once

namespace kelpa::collector {

// kelpa-collector report: reads the events database and writes the install funnel as a PNG chart
// and a plain-text table (to --table, else to standard output).
int runReport(int argc, char** argv);
// kelpa-collector events: prints the stored events as JSON lines, in the order they were written.
int runEvents(int argc, char** argv);

}  // namespace kelpa::collector
