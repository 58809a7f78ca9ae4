// The remote procedures. Arguments arrive in zero-filled buffers of fixed capacities; a string
// argument that fills its buffer to the last byte has no terminator and is refused.
#include "remote/remote_procedures.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cfg.h"
#include "manage/cfg_mange.h"
#include "remote/remote_binding.h"

namespace {

constexpr int kNameCapacity = 256;   // section, key, value, path or managed-file name
constexpr int kLookupCapacity = 32;  // section and key of get_cfgs and get_sys_cfgs
constexpr int kTextCapacity = 1025;  // text of files_writes
constexpr int kIntCapacity = 4;      // position

struct Argument {
  void* buffer;
  int capacity;
};

// Takes up to three arguments with tramelo_pop_param: its result, or -992 without the entry.
int PopParams(void* call, Argument a, Argument b = {}, Argument c = {}) {
  TrameloPopParam pop = g_remote_entries.tramelo_pop_param;
  if (pop == nullptr) return CFG_ERR_NO_REMOTE;
  return pop(call, a.buffer, a.capacity, b.buffer, b.capacity, c.buffer, c.capacity, nullptr, 0,
             nullptr, 0, nullptr, 0);
}

bool Terminated(const char* buffer, int capacity) {
  return memchr(buffer, '\0', static_cast<size_t>(capacity)) != nullptr;
}

void PushValue(void* call, const void* value, int size) {
  TrameloPushParam push = g_remote_entries.tramelo_push_param;
  if (push != nullptr) {
    push(call, value, size, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0);
  }
}

void PushCode(void* call, int code) { PushValue(call, &code, sizeof code); }

void PushStrings(void* call, const char* first, const char* second = nullptr) {
  TrameloPushString push = g_remote_entries.tramelo_push_string;
  if (push != nullptr) push(call, first, second, nullptr, nullptr, nullptr, nullptr);
}

// The manager, when the library is initialised and the procedure was let in.
CCfgMange* Manager(const RemotePass& pass) {
  return pass.admitted() && g_cfg_inited ? CCfgMange::GetInstance() : nullptr;
}

using DocumentOf = IConfig* (CCfgMange::*)() const;

int ModifyDocument(void* call, DocumentOf document) {
  char section[kNameCapacity] = {};
  char key[kNameCapacity] = {};
  char value[kNameCapacity] = {};
  RemotePass pass;
  int popped =
      PopParams(call, {section, kNameCapacity}, {key, kNameCapacity}, {value, kNameCapacity});
  if (popped != 0) return popped;
  CCfgMange* manager = Manager(pass);
  int code = CFG_ERR_NOT_INIT;
  if (manager != nullptr) {
    bool usable = Terminated(section, kNameCapacity) && Terminated(key, kNameCapacity) &&
                  Terminated(value, kNameCapacity);
    code = usable ? (manager->*document)()->SetString(section, key, value) : CFG_ERR_PARAM;
  }
  PushCode(call, code);
  return 0;
}

int ReadDocument(void* call, DocumentOf document) {
  char section[kLookupCapacity] = {};
  char key[kLookupCapacity] = {};
  RemotePass pass;
  int popped = PopParams(call, {section, kLookupCapacity}, {key, kLookupCapacity});
  if (popped != 0) return popped;
  CCfgMange* manager = Manager(pass);
  char value[kNameCapacity] = {};
  int code = CFG_ERR_NOT_INIT;
  if (manager != nullptr) {
    bool usable = Terminated(section, kLookupCapacity) && Terminated(key, kLookupCapacity);
    code = usable ? (manager->*document)()->GetString(section, key, value) : CFG_ERR_PARAM;
  }
  PushCode(call, code);
  if (code == CFG_OK) PushStrings(call, value);
  return 0;
}

}  // namespace

int remote_modify_cfg(void* call) { return ModifyDocument(call, &CCfgMange::config); }

int remote_get_cfgs(void* call) { return ReadDocument(call, &CCfgMange::config); }

int remote_modify_sys_cfg(void* call) { return ModifyDocument(call, &CCfgMange::sys_config); }

int remote_get_sys_cfgs(void* call) { return ReadDocument(call, &CCfgMange::sys_config); }

int remote_set_log_path(void* call) {
  char path[kNameCapacity] = {};
  RemotePass pass;
  int popped = PopParams(call, {path, kNameCapacity});
  if (popped != 0) return popped;
  CCfgMange* manager = Manager(pass);
  int code = CFG_ERR_NOT_INIT;
  if (manager != nullptr) {
    code = Terminated(path, kNameCapacity) ? manager->SetLogPath(path) : CFG_ERR_PARAM;
  }
  PushCode(call, code);
  return 0;
}

int remote_get_log_paths(void* call) {
  RemotePass pass;
  CCfgMange* manager = Manager(pass);
  // Copied while the path cannot change under the copy.
  char path[kPathSize] = {};
  if (manager != nullptr) {
    manager->CopyLogPath(path);
  } else {
    comm_strncpy(path, DefaultLogPath(), static_cast<int>(sizeof path), 0);
  }
  PushCode(call, CFG_OK);
  PushStrings(call, path);
  return 0;
}

int remote_get_cfg_list(void* call) {
  RemotePass pass;
  CCfgMange* manager = Manager(pass);
  int measured = manager != nullptr ? manager->GetList(nullptr, 0) : 0;
  PushValue(call, &measured, sizeof measured);
  if (measured <= 0) return 0;
  std::vector<CfgListRecord> records(static_cast<size_t>(measured));
  int now = manager->GetList(records.data(), measured);
  // Keys erased since the measure leave records unfilled; only filled ones are given back.
  size_t filled = static_cast<size_t>(now < measured ? now : measured);
  for (size_t i = 0; i < filled; ++i) PushStrings(call, records[i].section, records[i].key);
  return 0;
}

int remote_files_writes(void* call) {
  char name[kNameCapacity] = {};
  char text[kTextCapacity] = {};
  int position = 0;
  RemotePass pass;
  int popped =
      PopParams(call, {name, kNameCapacity}, {text, kTextCapacity}, {&position, kIntCapacity});
  if (popped != 0) return popped;
  CCfgMange* manager = Manager(pass);
  int code = CFG_ERR_NOT_INIT;
  if (manager != nullptr) {
    bool usable = Terminated(name, kNameCapacity) && Terminated(text, kTextCapacity);
    code = usable ? manager->Write(name, text, position) : CFG_ERR_PARAM;
  }
  PushCode(call, code);
  return 0;
}

int remote_files_read(void* call) {
  char name[kNameCapacity] = {};
  int position = 0;
  RemotePass pass;
  int popped = PopParams(call, {name, kNameCapacity}, {&position, kIntCapacity});
  if (popped != 0) return popped;
  CCfgMange* manager = Manager(pass);
  int value = CFG_ERR_NOT_INIT;
  std::unique_ptr<char[]> text;
  if (manager != nullptr && !Terminated(name, kNameCapacity)) {
    value = CFG_ERR_PARAM;
  } else if (manager != nullptr) {
    int measured = manager->Read(name, nullptr, -1);
    value = measured;
    if (measured > 0) {
      text.reset(new char[static_cast<size_t>(measured) + 1]());
      // A file that grew since the measure gives no more than was measured.
      value = manager->Read(name, text.get(), position, measured);
    }
  }
  PushCode(call, value);
  if (value > 0) PushStrings(call, text.get());
  return 0;
}

int remote_files_close(void* call) {
  char name[kNameCapacity] = {};
  RemotePass pass;
  TrameloPopString pop = g_remote_entries.tramelo_pop_string;
  if (pop == nullptr) return CFG_ERR_NO_REMOTE;
  int popped = pop(call, name, nullptr, nullptr, nullptr, nullptr, nullptr);
  if (popped != 0) return popped;
  CCfgMange* manager = Manager(pass);
  int code = CFG_ERR_NOT_INIT;
  if (manager != nullptr) {
    if (!Terminated(name, kNameCapacity)) {
      code = CFG_ERR_PARAM;
    } else {
      code = manager->CloseFile(name[0] != '\0' ? name : nullptr);
    }
  }
  PushCode(call, code);
  return 0;
}

int remote_files_get_list(void* call) {
  RemotePass pass;
  CCfgMange* manager = Manager(pass);
  // Measured and filled in one lock section, so the block holds the names of one moment.
  std::string names = manager != nullptr ? manager->FileListSnapshot() : std::string();
  int measured = names.empty() ? 0 : static_cast<int>(names.size()) + 1;
  PushValue(call, &measured, sizeof measured);
  if (measured <= 0) return 0;
  names.append(2, '\0');
  PushValue(call, names.data(), measured + 1);
  return 0;
}
