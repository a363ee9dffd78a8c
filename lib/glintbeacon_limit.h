// Torch force-off switch, kept in a system property so that it holds for
// every process and outlives the one that set it.
#ifndef GLINTBEACON_LIMIT_H
#define GLINTBEACON_LIMIT_H

#include <glintbeacon.h>
#include <glintbeacon_constants.h>

#endif // GLINTBEACON_LIMIT_H
