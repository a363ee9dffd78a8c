#include "phone/recording.h"

#include <glintbeacon_host_sysfs.h>

void recording_begin()
{
    glintbeacon_host_record_start();
}

std::vector<write_record> recording_end()
{
    glintbeacon_host_record_stop();
    std::vector<write_record> writes;
    glintbeacon_host_write batch[32];
    for (;;) {
        std::size_t dropped = 0;
        std::size_t n = glintbeacon_host_record_take(batch, 32, &dropped);
        if (dropped != 0)
            writes.push_back({"(" + std::to_string(dropped) + " writes not recorded)", "", 0});
        for (std::size_t i = 0; i < n; ++i) {
            const glintbeacon_host_write& w = batch[i];
            writes.push_back({w.path, std::string(reinterpret_cast<const char*>(w.bytes), w.length),
                              w.result < 0 ? w.error : 0});
        }
        if (n < 32)
            return writes;
    }
}
