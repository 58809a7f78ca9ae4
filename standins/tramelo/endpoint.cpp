#include "endpoint.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

namespace tramelo {

std::string EndpointAddress(const char* setting) {
  if (setting == nullptr) setting = std::getenv("TRAMELO_ENDPOINT");
  std::string path;
  if (setting != nullptr && *setting != '\0') {
    path = setting;
    constexpr char kScheme[] = "ipc://";
    if (path.compare(0, sizeof kScheme - 1, kScheme) == 0) {
      path.erase(0, sizeof kScheme - 1);
    } else if (path.find("://") != std::string::npos) {
      return {};  // only local sockets: no other transport is reachable by other users only
    }
  } else {
    char current[PATH_MAX];
    if (getcwd(current, sizeof current) == nullptr) return {};
    path = std::string(current) + "/data/tramelo.sock";
  }
  if (path.empty()) return {};
  return "ipc://" + path;
}

namespace {

// A positive number of milliseconds from the environment, else fallback.
int Milliseconds(const char* name, int fallback) {
  const char* setting = std::getenv(name);
  if (setting == nullptr || *setting == '\0') return fallback;
  long ms = std::strtol(setting, nullptr, 10);
  return ms > 0 && ms < INT_MAX ? static_cast<int>(ms) : fallback;
}

}  // namespace

int ReplyTimeoutMs() { return Milliseconds("TRAMELO_TIMEOUT_MS", 5000); }

int IdleTimeoutMs() { return Milliseconds("TRAMELO_IDLE_MS", 30000); }

}  // namespace tramelo
