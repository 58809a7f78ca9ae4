/*
 * Drives the scripted remote-call library through entries looked up by name in the loaded module.
 * Registrations copies out what was registered, Registered searches that copy, and Call runs one
 * procedure on a fresh call context. A missing entry is recorded as a test failure, and the method
 * then returns an empty result or does nothing.
 */
#include "support/remote_support.h"

#include <gtest/gtest.h>

#include <cstring>

// Bytes are in the machine's own order: 1 becomes 01 00 00 00 on a little-endian one.
std::string IntBytes(int value) {
  std::string bytes(sizeof value, '\0');
  memcpy(bytes.data(), &value, sizeof value);
  return bytes;
}

RemoteItem CodeItem(int code) { return {'P', IntBytes(code)}; }

RemoteItem StringItem(const std::string& text) { return {'S', text}; }

// Entry must match the exported function's real signature, since the cast checks nothing.
template <typename Entry>
Entry ScriptedRemote::Lookup(const char* name) const {
  auto entry = reinterpret_cast<Entry>(sys_GetProcAddress(module_, name));
  if (entry == nullptr) ADD_FAILURE() << "the scripted remote-call library lacks " << name;
  return entry;
}

ScriptedRemote::ScriptedRemote() : module_(sys_LoadLibrary("tramelo.dll")) {
  if (module_ == kInvalidModule) ADD_FAILURE() << "the scripted remote-call library is missing";
}

ScriptedRemote::~ScriptedRemote() { sys_FreeLibrary(module_); }

std::vector<std::pair<std::string, RemoteProcedure>> ScriptedRemote::Registrations() const {
  std::vector<std::pair<std::string, RemoteProcedure>> found;
  auto count = Lookup<int (*)()>("scripted_registration_count");
  auto get = Lookup<bool (*)(int, std::string*, RemoteProcedure*)>("scripted_registration");
  if (count == nullptr || get == nullptr) return found;
  for (int i = 0, n = count(); i < n; ++i) {
    std::pair<std::string, RemoteProcedure> registration;
    // The count and each fetch lock separately, so an entry may be gone by now; get then returns
    // false and it is skipped.
    if (get(i, &registration.first, &registration.second)) found.push_back(registration);
  }
  return found;
}

void ScriptedRemote::ClearRegistrations() {
  auto clear = Lookup<void (*)()>("scripted_clear_registrations");
  if (clear != nullptr) clear();
}

void ScriptedRemote::SetPushHook(void (*hook)(int item)) {
  auto set = Lookup<void (*)(void (*)(int))>("scripted_set_push_hook");
  if (set != nullptr) set(hook);
}

RemoteProcedure ScriptedRemote::Registered(const std::string& name) const {
  for (const auto& [registered, procedure] : Registrations()) {
    // With duplicate names the earliest registration wins.
    if (registered == name) return procedure;
  }
  return nullptr;
}

// The procedure must not be null, as it is called directly. The context lives for this one call.
RemoteReply ScriptedRemote::Call(RemoteProcedure procedure,
                                 const std::vector<std::string>& arguments, int pop_result) const {
  auto make = Lookup<void* (*)(const std::vector<std::string>*, int)>("scripted_call_new");
  auto items = Lookup<const std::vector<RemoteItem>* (*)(void*)>("scripted_call_items");
  auto release = Lookup<void (*)(void*)>("scripted_call_free");
  RemoteReply reply{};
  if (make == nullptr || items == nullptr || release == nullptr) return reply;
  void* call = make(&arguments, pop_result);
  reply.result = procedure(call);
  // The items are copied before release, which deletes the context that owns them.
  reply.items = *items(call);
  release(call);
  return reply;
}
