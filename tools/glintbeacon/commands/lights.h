// What the light commands (torch, video-torch, flash, shot) share: a
// library call's failure as the command's error, the check of a requested
// current against what the battery affords and the chip's ceiling, the
// notes on what the library makes of a current, and a flash fired.
#ifndef GLINTBEACON_TOOL_LIGHTS_H
#define GLINTBEACON_TOOL_LIGHTS_H

#include <cstdint>
#include <optional>

#include "commands/command.h"
#include "phone/availability.h"

// Whether a library call succeeded; when not, the report fails with the
// library's own reason (a force-off refusal says how to clear it).
bool call_succeeded(report& r, int64_t result);

// Whether a requested current may be driven: not above the chip's ceiling
// and not above what the battery affords for that duration now. A refused
// request fails the report, unless forced (then it is only noted). The
// availability answer it was checked against is set in *checked.
bool current_allowed(report& r, const library& lib, light l, int64_t current, uint16_t duration, bool force,
                     availability* checked);

// Notes that the library caps a current at the light's ceiling, or a flash
// duration at the timer's longest, when it does.
void note_capped_current(report& r, light l, int64_t current);
void note_capped_duration(report& r, uint16_t duration);
// Notes what the library made of the current asked: raised to its
// smallest, or cut to whole register steps.
void note_set_current(report& r, int64_t asked, int64_t set, int64_t ceiling);

// Sets the flash current and duration, then fires it by software or hands
// it to the sensor's strobe; false, with the report failed, when a call fails.
bool fire_flash(report& r, const library& lib, int64_t current, uint16_t duration, bool sync);

// The torch's current once it has come on, read back (noting what became
// of the current asked, when one was).
int64_t torch_current_read(report& r, const library& lib, const std::optional<int64_t>& asked);

#endif
