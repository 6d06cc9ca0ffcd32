/*
 * Reads the machine id from the first of two standard files whose first line is non-empty, after
 * trailing spaces, tabs and carriage returns are stripped. When neither file gives an id, it
 * returns an error naming both files.
 */
#include "platform/machine_id.h"

#include <fstream>
#include <sstream>

namespace quillo::platform {

Result<std::string> readMachineId() {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::ifstream in(path);
    if (!in) continue;
    std::string id;
    std::getline(in, id);
    while (!id.empty() && (id.back() == ' ' || id.back() == '\t' || id.back() == '\r')) id.pop_back();
    if (!id.empty()) return {id, {}};
  }
  return {"", Error("cannot read the machine id from /etc/machine-id or /var/lib/dbus/machine-id")};
}

}  // namespace quillo::platform
