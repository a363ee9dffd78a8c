// The forms of one light simulated on the battery model (avail --battery,
// shot --battery): its values for --json (see docs/json.md) and its rows,
// with its trace as a short table when it has one.
#ifndef GLINTBEACON_TOOL_BATTERY_LIGHT_H
#define GLINTBEACON_TOOL_BATTERY_LIGHT_H

#include "render/report.h"
#include "studies/battery_phone.h"

json battery_light_values(const battery_model& model, const battery_light& light);
void battery_light_text(report& r, const battery_model& model, const battery_light& light);
// The notes a simulated light needs: a current whose sign contradicts the
// status, tables held at an end.
void battery_light_notes(report& r, const battery_model& model, const battery_light& light);

#endif
