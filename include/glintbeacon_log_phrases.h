/*
 * The phrases of libglintbeacon's log lines that programs read to tell what
 * a call did: where an availability answer comes from, the chip's
 * long-flash limit, the calibration loader's verdict and its echo of the
 * keys it read, and the markers of a request's debug trace. The library
 * writes its lines with these phrases, and a program that looks for one
 * looks for the same macro, so the two cannot drift apart. Each is a string
 * literal, to be joined into a format string.
 *
 * The phrases are written as they have always been, misspellings included
 * ("caluculation"): a phrase changes only together with every program that
 * reads it.
 *
 * This header is plain C and compiles as C and as C++.
 */
#ifndef GLINTBEACON_LOG_PHRASES_H
#define GLINTBEACON_LOG_PHRASES_H

/*
 * An availability request answers the light's calibrated fallback. Both
 * lines are written whatever the debug switch says.
 */
/* ... because a flag of the fault register is set. */
#define FLASHLEDCALC_LOG_FALLBACK_FAULT "critical value is returned due to flag register set"
/* ... because the calculation found no current. */
#define FLASHLEDCALC_LOG_FALLBACK_NONE "critical value is returned after the caluculation"
/* The calculation ran to its end (a debug line). */
#define FLASHLEDCALC_LOG_CALC_SUCCESS "calc_success"

/*
 * The chip layer's debug lines: the duration a request is sized for (the
 * flash's, then the torch's), each followed by "%d [ms] (from %d [ms])",
 * and a long flash held to the long-flash current, followed by
 * "(<current>uA)".
 */
#define CHIP_LOG_FLASH_DURATION "duration time is"
#define CHIP_LOG_TORCH_DURATION "torch time is"
#define CHIP_LOG_LONG_FLASH "LED limit over. set limited current to"

/*
 * The calibration loader's error lines, one for each way a load fails: the
 * file cannot be opened, a read fails, a line holds a key and no value, a
 * value is not a number (followed by the key), required keys are missing.
 */
#define CALCPARAM_LOG_OPEN_FAILED "Failed to open config file"
#define CALCPARAM_LOG_READ_FAILED "Failed to read data from openedfile"
#define CALCPARAM_LOG_NO_VALUE "Failed to read parameter"
#define CALCPARAM_LOG_NOT_A_NUMBER "Failed to convert data or data missing for parameter"
#define CALCPARAM_LOG_KEYS_MISSING "some variable is not found error"
/*
 * The echo of a key read: its line holds the key's name (the indicator
 * level's without "if_") followed by this phrase.
 */
#define CALCPARAM_LOG_ECHO "set to"
/* A factory forward-voltage value was read and replaces the file's. */
#define CALCPARAM_LOG_FACTORY_VALUE "Detect factory NV value"
/*
 * The factory value file could not be opened (there is none, or it cannot
 * be read), or it does not hold two hexadecimal bytes: the calibration
 * file's vf_factory stays in effect. Both are error lines.
 */
#define CALCPARAM_LOG_FACTORY_OPEN_FAILED "Failed to open file for vf_factory"
#define CALCPARAM_LOG_FACTORY_READ_FAILED "Failed to read value for vf_factory"

#endif /* GLINTBEACON_LOG_PHRASES_H */
