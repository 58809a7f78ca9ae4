// A remote-call library for the tests. It records the procedures registered with it; a test
// makes a call context with scripted arguments, runs a procedure on it and reads back the items
// the procedure pushed. Built in variants that lack entries (see tests/CMakeLists.txt).
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#if defined(_WIN32)
#define SCRIPTED_API extern "C" __declspec(dllexport)
#else
#define SCRIPTED_API extern "C" __attribute__((visibility("default")))
#endif

using RemoteProcedure = int (*)(void* call);

namespace {

struct Call {
  std::vector<std::string> arguments;  // delivered in order, one per receiving buffer
  int pop_result = 0;
  std::vector<std::pair<char, std::string>> items;  // 'P' for push_param, 'S' for push_string
};

// The entries are C: a lack of memory is their result (the library's TRAMELO_ENOMEM), never an
// exception into the caller.
constexpr int kNoMemory = -10;

std::mutex lock;
std::vector<std::pair<std::string, RemoteProcedure>> registrations;
// Run after each push_param, so a test can change things between a measure and its filling.
void (*push_hook)(int item) = nullptr;

// Copies an argument into a buffer of capacity bytes; an argument of capacity bytes or more
// fills it to the last byte, without terminator.
void Deliver(const std::string& argument, void* buffer, size_t capacity) {
  memcpy(buffer, argument.data(), argument.size() < capacity ? argument.size() : capacity);
}

}  // namespace

#ifndef SCRIPTED_NO_REGIST
SCRIPTED_API int proxy_regist_fun(const char* name, RemoteProcedure procedure) noexcept {
  try {
    std::lock_guard<std::mutex> hold(lock);
    registrations.emplace_back(name, procedure);
    return 0;
  } catch (...) {
    return kNoMemory;
  }
}
#endif

#ifndef SCRIPTED_NO_POP
SCRIPTED_API int tramelo_pop_param(void* context, void* b1, int c1, void* b2, int c2, void* b3,
                                   int c3, void* b4, int c4, void* b5, int c5, void* b6, int c6) {
  Call* call = static_cast<Call*>(context);
  if (call->pop_result != 0) return call->pop_result;
  std::pair<void*, int> buffers[] = {{b1, c1}, {b2, c2}, {b3, c3}, {b4, c4}, {b5, c5}, {b6, c6}};
  size_t next = 0;
  for (auto [buffer, capacity] : buffers) {
    if (buffer == nullptr || next >= call->arguments.size()) continue;
    Deliver(call->arguments[next++], buffer, static_cast<size_t>(capacity));
  }
  return 0;
}

// Strings come without capacities; this library assumes buffers of 256 bytes.
SCRIPTED_API int tramelo_pop_string(void* context, char* s1, char* s2, char* s3, char* s4, char* s5,
                                    char* s6) {
  Call* call = static_cast<Call*>(context);
  if (call->pop_result != 0) return call->pop_result;
  char* buffers[] = {s1, s2, s3, s4, s5, s6};
  size_t next = 0;
  for (char* buffer : buffers) {
    if (buffer == nullptr || next >= call->arguments.size()) continue;
    Deliver(call->arguments[next++], buffer, 256);
  }
  return 0;
}
#endif

#ifndef SCRIPTED_NO_PUSH_PARAM
SCRIPTED_API int tramelo_push_param(void* context, const void* v1, int s1, const void* v2, int s2,
                                    const void* v3, int s3, const void* v4, int s4, const void* v5,
                                    int s5, const void* v6, int s6) noexcept {
  Call* call = static_cast<Call*>(context);
  try {
    std::string item;
    std::pair<const void*, int> values[] = {{v1, s1}, {v2, s2}, {v3, s3},
                                            {v4, s4}, {v5, s5}, {v6, s6}};
    for (auto [value, size] : values) {
      if (value != nullptr) item.append(static_cast<const char*>(value), static_cast<size_t>(size));
    }
    call->items.emplace_back('P', item);
  } catch (...) {
    return kNoMemory;
  }
  if (push_hook != nullptr) push_hook(static_cast<int>(call->items.size()) - 1);
  return 0;
}
#endif

#ifndef SCRIPTED_NO_PUSH_STRING
SCRIPTED_API int tramelo_push_string(void* context, const char* s1, const char* s2, const char* s3,
                                     const char* s4, const char* s5, const char* s6) noexcept {
  Call* call = static_cast<Call*>(context);
  try {
    for (const char* text : {s1, s2, s3, s4, s5, s6}) {
      if (text != nullptr) call->items.emplace_back('S', text);
    }
  } catch (...) {
    return kNoMemory;
  }
  return 0;
}
#endif

// The client side is present but unused by the configuration library.
SCRIPTED_API int tramelo_call(void*) { return -1; }
SCRIPTED_API int free_tramelo(void*) { return 0; }
SCRIPTED_API void* get_tramelo(const char*) { return nullptr; }
SCRIPTED_API int tramelo_is_connected(void*) { return 0; }

// ---- The test side ----

SCRIPTED_API int scripted_registration_count() {
  std::lock_guard<std::mutex> hold(lock);
  return static_cast<int>(registrations.size());
}

SCRIPTED_API bool scripted_registration(int i, std::string* name, RemoteProcedure* procedure) {
  std::lock_guard<std::mutex> hold(lock);
  if (i < 0 || static_cast<size_t>(i) >= registrations.size()) return false;
  *name = registrations[static_cast<size_t>(i)].first;
  *procedure = registrations[static_cast<size_t>(i)].second;
  return true;
}

// hook(i) runs after the push_param that made item i; nullptr removes it.
SCRIPTED_API void scripted_set_push_hook(void (*hook)(int item)) { push_hook = hook; }

SCRIPTED_API void scripted_clear_registrations() {
  std::lock_guard<std::mutex> hold(lock);
  registrations.clear();
}

// A call context whose pops deliver arguments (or fail with pop_result when it is not 0).
SCRIPTED_API void* scripted_call_new(const std::vector<std::string>* arguments, int pop_result) {
  Call* call = new Call;
  call->arguments = *arguments;
  call->pop_result = pop_result;
  return call;
}

SCRIPTED_API const std::vector<std::pair<char, std::string>>* scripted_call_items(void* call) {
  return &static_cast<Call*>(call)->items;
}

SCRIPTED_API void scripted_call_free(void* call) { delete static_cast<Call*>(call); }
