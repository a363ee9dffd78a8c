/* The host sysfs header must compile as strict C11. */
#include <glintbeacon_host_sysfs.h>

size_t gb_host_sysfs_header_take_one(struct glintbeacon_host_write *out);

size_t gb_host_sysfs_header_take_one(struct glintbeacon_host_write *out)
{
    size_t dropped = 0;
    size_t n = glintbeacon_host_record_take(out, 1, &dropped);
    return glintbeacon_host_sysfs_root() != NULL && out->result >= 0 ? n + dropped : n;
}
