// The unit conversions of the limit model and the battery readers. Each is a
// plain int, the type of the bare number it names, so that every expression
// keeps the type (and so the arithmetic) of its other operands.
#ifndef GLINTBEACON_UNIT_CONVERSIONS_H
#define GLINTBEACON_UNIT_CONVERSIONS_H

// Currents.
constexpr int UA_PER_MA = 1000;
// Voltages. A current in uA through a resistance in mOhm drops nV.
constexpr int UV_PER_MV = 1000;
constexpr int NV_PER_UV = 1000;
constexpr int NV_PER_MV = 1000000;
constexpr int PV_PER_NV = 1000;
// Resistances: the c_rtotal coefficients are in uOhm.
constexpr int UOHM_PER_MOHM = 1000;
// Temperatures: the battery reports tenths of a degree Celsius.
constexpr int TENTHS_PER_DEGREE = 10;
// Shares, efficiencies and derating factors are in percent.
constexpr int PERCENT = 100;

static_assert(NV_PER_MV == NV_PER_UV * UV_PER_MV, "nV, uV and mV");

#endif // GLINTBEACON_UNIT_CONVERSIONS_H
