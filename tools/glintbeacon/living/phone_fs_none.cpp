// A tool built without libfuse3 (a cross build) serves no living phone.
#include "living/phone_fs.h"

std::string phone_fs_unavailable()
{
    return "this build of the tool has no FUSE filesystem (it was configured with GLINTBEACON_FUSE off)";
}

int phone_fs_serve(const phone_fs_options&, living_phone&, phone_clock&,
                   const std::function<void(const std::string& error)>& ready)
{
    ready(phone_fs_unavailable());
    return 1;
}
