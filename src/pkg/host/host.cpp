#include "pkg/host/host.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>

namespace mv::host {

std::string ResolveHostName(const std::optional<std::string>& override_value,
                            const std::function<std::optional<std::string>()>& machine_name) {
  if (override_value.has_value() && !override_value->empty()) return *override_value;
  if (std::optional<std::string> name = machine_name(); name.has_value() && !name->empty()) {
    return *name;
  }
  return "unknown";
}

std::optional<std::string> MachineHostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof(buf) - 1) != 0) return std::nullopt;
  return std::string(buf);
}

const std::string& HostName() {
  // A function-local static gives the "set once at start" rule without an
  // explicit initialisation call and is safe for concurrent first use.
  static const std::string name = [] {
    std::optional<std::string> env;
    if (const char* v = std::getenv("MV_HOST_OVERRIDE"); v != nullptr) env = std::string(v);
    return ResolveHostName(env, MachineHostName);
  }();
  return name;
}

}  // namespace mv::host
