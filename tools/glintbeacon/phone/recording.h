// The driver writes this process makes through the library, in order, with
// their exact bytes: on a plain-folder phone (and a device) as the tool's
// binding of the library's writes records them (phone/plain_sysfs.h), on a
// living phone's mount as its daemon logged them (phone/write_log.h), the
// calling thread's own and no one else's.
#ifndef GLINTBEACON_TOOL_RECORDING_H
#define GLINTBEACON_TOOL_RECORDING_H

#include <string>
#include <vector>

#include "phone/calls.h"

// Once the library is loaded, rooted at root (empty: the device's files):
// library_code is any of its functions.
void recording_attach(const std::string& root, const void* library_code);

void recording_begin();
std::vector<write_record> recording_end();

#endif
