#include "endpoint.h"

#include <climits>
#include <cstdlib>

namespace tramelo {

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
