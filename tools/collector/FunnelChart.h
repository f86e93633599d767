#pragma once

#include "FunnelReport.h"

#include <QImage>

namespace kelpa::collector {

// The funnel drawn as a chart: per version and campaign, one bar per stage as a share of the runs
// started, with the counts, the failure types and the median download duration beside it. Needs a
// QGuiApplication (the fonts).
QImage funnelChart(const Funnel& funnel);

}  // namespace kelpa::collector
