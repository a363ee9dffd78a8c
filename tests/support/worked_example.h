// A simulated phone whose calibration is the limit model's worked example:
// a flash of any duration at 3.8 V and 25 C computes 1 207 030 uA, which the
// registers make 1 200 000 uA.
#ifndef GLINTBEACON_TEST_WORKED_EXAMPLE_H
#define GLINTBEACON_TEST_WORKED_EXAMPLE_H

#include "phone.h"

namespace gbtest {

inline void use_worked_example(Phone& phone)
{
    phone.set("v_batt_min", "3400").set("c_vdrop_a", "0").set("c_vdrop_b", "0").set("c_vdrop_c", "0");
    phone.set("ratio_vdrop_normal", "100").set("c_vf_a", "0").set("c_vf_b", "0").set("c_vf_c", "3000000");
    phone.set("c_vf_t", "0").set("vf_factory", "3000").set("vf_ref", "3000").set("eff_h", "80").set("eff_l", "80");
    phone.set("drv_eff_threshold", "0").set("t_rtotal_threshold", "0").set("rtotal_offset", "0");
    phone.set("rtotal_min", "300").set("max_if_flash", "1500000");
    phone.remove(FACTORY);
    phone.write(VOLTAGE, "3800000\n");
    phone.write(TEMP, "250\n");
}

} // namespace gbtest

#endif
