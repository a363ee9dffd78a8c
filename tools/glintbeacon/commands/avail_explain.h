// The explanation of an availability answer (studies/explain.h), which is
// itself the values avail --explain prints for --json, as rows for people.
#ifndef GLINTBEACON_TOOL_AVAIL_EXPLAIN_H
#define GLINTBEACON_TOOL_AVAIL_EXPLAIN_H

#include "render/report.h"

void explain_text(report& r, const json& explain);

#endif
