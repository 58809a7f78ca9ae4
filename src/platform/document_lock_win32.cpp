// The document lock's waits on Windows.
#include <windows.h>

#include "platform/document_lock.h"

void DocumentLock::Pause(unsigned round) noexcept {
  if (round < 128) {
    YieldProcessor();
  } else if (round < 256) {
    SwitchToThread();
  } else {
    Sleep(round < 1024 ? 0 : 1);
  }
}
