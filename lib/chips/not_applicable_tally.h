// Indicator (tally) back end for hardware without a tally light.
#ifndef GLINTBEACON_NOT_APPLICABLE_TALLY_H
#define GLINTBEACON_NOT_APPLICABLE_TALLY_H

#include <glintbeacon.h>

#endif // GLINTBEACON_NOT_APPLICABLE_TALLY_H
