// Where the host listens and clients dial.
#ifndef TRAMELO_ENDPOINT_H_
#define TRAMELO_ENDPOINT_H_

#include <string>

namespace tramelo {

// The address ("ipc://<path>") for setting (nullptr: TRAMELO_ENDPOINT, else "data/tramelo.sock" under the
// current folder): a path, or "ipc://" and a path. Empty when the setting names anything but a
// local socket.
std::string EndpointAddress(const char* setting);

// Milliseconds a client waits for a reply (TRAMELO_TIMEOUT_MS, default 5000).
int ReplyTimeoutMs();

}  // namespace tramelo

#endif  // TRAMELO_ENDPOINT_H_
