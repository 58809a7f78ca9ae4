#include "endpoint.h"

#include <climits>
#include <cstdlib>

namespace tramelo {

namespace {

// A positive number from the environment, else fallback.
int Positive(const char* name, int fallback) {
  const char* setting = std::getenv(name);
  if (setting == nullptr || *setting == '\0') return fallback;
  long number = std::strtol(setting, nullptr, 10);
  return number > 0 && number < INT_MAX ? static_cast<int>(number) : fallback;
}

}  // namespace

int ReplyTimeoutMs() { return Positive("TRAMELO_TIMEOUT_MS", 5000); }

int IdleTimeoutMs() { return Positive("TRAMELO_IDLE_MS", 30000); }

int ShardIdleMs() { return Positive("TRAMELO_SHARD_IDLE_MS", 5000); }

size_t PerClientLimit() { return static_cast<size_t>(Positive("TRAMELO_PER_CLIENT", 64)); }

}  // namespace tramelo
