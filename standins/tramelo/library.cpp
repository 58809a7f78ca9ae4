/*
 * Keeps an atomic user count that a static destructor reads to decide on nng_fini.
 */
#include "library.h"

#include <nng/nng.h>

#include <atomic>

namespace tramelo {
namespace {

std::atomic<int> users{0};
// Never reset, so a process that counted no user skips nng_fini.
std::atomic<bool> used{false};

struct Finalizer {
  ~Finalizer() {
    if (used && users == 0) nng_fini();
  }
} finalizer;

}  // namespace

void LibraryUsers(int delta) {
  used = true;
  users += delta;
}

}  // namespace tramelo
