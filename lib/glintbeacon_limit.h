// Torch force-off switch, kept in a system property so that it holds for
// every process and outlives the one that set it.
#ifndef GLINTBEACON_LIMIT_H
#define GLINTBEACON_LIMIT_H

#include <glintbeacon.h>

constexpr const char GLINTBEACON_FORCE_OFF_PROPERTY[] = "libglintbeacon.force_off";

#endif // GLINTBEACON_LIMIT_H
