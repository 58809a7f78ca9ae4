#include "cfgtool/remote_library.h"

#include <cstdlib>

#include "platform/file_io.h"
#if defined(_WIN32)
#include "endpoint.h"
#endif

namespace cfgtool {

ClientEntries::ClientEntries(const Library& library)
    : open(library.Find<Open>("tramelo_open")),
      get(library.Find<Get>("get_tramelo")),
      call(library.Find<Call>("tramelo_call")),
      free_reply(library.Find<FreeReply>("tramelo_free_reply")),
      free(library.Find<Free>("free_tramelo")) {}

int ClientEntries::Connect(const char* endpoint, void** client) const {
  *client = nullptr;
  if (open != nullptr) {
    int rv = open(endpoint, client);
    if (rv == TRAMELO_OK && *client == nullptr) return TRAMELO_ECONNECT;
    return rv;
  }
  *client = get(endpoint);
  return *client != nullptr ? TRAMELO_OK : TRAMELO_ECONNECT;
}

std::string EndpointName(const char* setting) {
#if defined(_WIN32)
  // The pipe's name, as the remote-call library derives it.
  std::string pipe = tramelo::EndpointAddress(setting);
  if (!pipe.empty()) return pipe;
  const char* named = setting != nullptr ? setting : getenv("TRAMELO_ENDPOINT");
  return named != nullptr ? named : "";
#endif
  std::string name = setting != nullptr ? setting : "";
  const char* variable = setting == nullptr ? getenv("TRAMELO_ENDPOINT") : nullptr;
  if (variable != nullptr) name = variable;
  if (name.empty()) {
    char current[kPathSize] = {};
    sys_GetCurrentPath(current);
    name = std::string(current) + "/data/tramelo.sock";
  }
  constexpr char kScheme[] = "ipc://";
  if (name.rfind(kScheme, 0) == 0) name.erase(0, sizeof kScheme - 1);
  return name;
}

}  // namespace cfgtool
