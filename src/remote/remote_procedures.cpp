// The remote procedures. Arguments arrive in zero-filled buffers of fixed capacities; a string
// argument that fills its buffer to the last byte has no terminator and is refused.
#include "remote/remote_procedures.h"

#include <cstring>
#include <memory>
#include <string>

#include "api/guard.h"
#include "cfg.h"
#include "manage/cfg_mange.h"
#include "remote/remote_binding.h"

// The remote-call library calls them from C: none of them may throw.
static_assert(noexcept(remote_modify_cfg(nullptr)), "remote_modify_cfg is noexcept");
static_assert(noexcept(remote_get_cfgs(nullptr)), "remote_get_cfgs is noexcept");
static_assert(noexcept(remote_modify_sys_cfg(nullptr)), "remote_modify_sys_cfg is noexcept");
static_assert(noexcept(remote_get_sys_cfgs(nullptr)), "remote_get_sys_cfgs is noexcept");
static_assert(noexcept(remote_set_log_path(nullptr)), "remote_set_log_path is noexcept");
static_assert(noexcept(remote_get_log_paths(nullptr)), "remote_get_log_paths is noexcept");
static_assert(noexcept(remote_get_cfg_list(nullptr)), "remote_get_cfg_list is noexcept");
static_assert(noexcept(remote_files_writes(nullptr)), "remote_files_writes is noexcept");
static_assert(noexcept(remote_files_read(nullptr)), "remote_files_read is noexcept");
static_assert(noexcept(remote_files_close(nullptr)), "remote_files_close is noexcept");
static_assert(noexcept(remote_files_get_list(nullptr)), "remote_files_get_list is noexcept");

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
  auto pop = g_remote_entries.tramelo_pop_param;
  if (pop == nullptr) return CFG_ERR_NO_REMOTE;
  return pop(call, a.buffer, a.capacity, b.buffer, b.capacity, c.buffer, c.capacity, nullptr, 0,
             nullptr, 0, nullptr, 0);
}

bool Terminated(const char* buffer, int capacity) {
  return memchr(buffer, '\0', static_cast<size_t>(capacity)) != nullptr;
}

// The items a procedure gives back. Once the library refuses an item (out of memory itself),
// nothing more is pushed and the procedure fails: the reply is not whole.
class Reply {
 public:
  explicit Reply(void* call) : call_(call) {}
  void* call() const { return call_; }

  void Value(const void* value, int size) {
    auto push = g_remote_entries.tramelo_push_param;
    if (push == nullptr || failed_) return;
    Count(push(call_, value, size, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0));
  }
  void Code(int code) { Value(&code, sizeof code); }
  void Strings(const char* first, const char* second = nullptr) {
    auto push = g_remote_entries.tramelo_push_string;
    if (push == nullptr || failed_) return;
    Count(push(call_, first, second, nullptr, nullptr, nullptr, nullptr));
  }

  // The procedure's result as it ran to its end.
  int Finished(int result) const { return failed_ ? CFG_ERR_PARAM : result; }
  // The result of a procedure that threw (out of memory) half-way: with nothing given back yet,
  // the code CFG_ERR_PARAM is its one item; else the items so far are no whole reply.
  int Abandoned() {
    if (pushed_ > 0 || failed_) return CFG_ERR_PARAM;
    Code(CFG_ERR_PARAM);
    return Finished(0);
  }

 private:
  void Count(int pushed) {
    if (pushed == 0) {
      ++pushed_;
    } else {
      failed_ = true;
    }
  }

  void* call_;
  int pushed_ = 0;
  bool failed_ = false;
};

// Runs body(reply, pass) as the procedure on call. Nothing it throws leaves: the remote-call
// library is C. The pass is held until the last item is pushed.
template <typename Body>
int Answer(void* call, Body&& body) noexcept {
  return Guarded(CFG_ERR_PARAM, [&] {
    RemotePass pass;
    Reply reply(call);
    try {
      return reply.Finished(body(reply, pass));
    } catch (...) {
      return reply.Abandoned();
    }
  });
}

// The manager, when the library is initialised and the procedure was let in.
CCfgMange* Manager(const RemotePass& pass) {
  return pass.admitted() && g_cfg_inited ? CCfgMange::GetInstance() : nullptr;
}

using DocumentOf = IConfig* (CCfgMange::*)() const;

int ModifyDocument(Reply& reply, const RemotePass& pass, DocumentOf document) {
  char section[kNameCapacity] = {};
  char key[kNameCapacity] = {};
  char value[kNameCapacity] = {};
  int popped = PopParams(reply.call(), {section, kNameCapacity}, {key, kNameCapacity},
                         {value, kNameCapacity});
  if (popped != 0) return popped;
  CCfgMange* manager = Manager(pass);
  int code = CFG_ERR_NOT_INIT;
  if (manager != nullptr) {
    bool usable = Terminated(section, kNameCapacity) && Terminated(key, kNameCapacity) &&
                  Terminated(value, kNameCapacity);
    code = usable ? (manager->*document)()->SetString(section, key, value) : CFG_ERR_PARAM;
  }
  reply.Code(code);
  return 0;
}

int ReadDocument(Reply& reply, const RemotePass& pass, DocumentOf document) {
  char section[kLookupCapacity] = {};
  char key[kLookupCapacity] = {};
  int popped = PopParams(reply.call(), {section, kLookupCapacity}, {key, kLookupCapacity});
  if (popped != 0) return popped;
  CCfgMange* manager = Manager(pass);
  char value[kNameCapacity] = {};
  int code = CFG_ERR_NOT_INIT;
  if (manager != nullptr) {
    bool usable = Terminated(section, kLookupCapacity) && Terminated(key, kLookupCapacity);
    code = usable ? (manager->*document)()->GetString(section, key, value) : CFG_ERR_PARAM;
  }
  reply.Code(code);
  if (code == CFG_OK) reply.Strings(value);
  return 0;
}

int SetLogPath(Reply& reply, const RemotePass& pass) {
  char path[kNameCapacity] = {};
  int popped = PopParams(reply.call(), {path, kNameCapacity});
  if (popped != 0) return popped;
  CCfgMange* manager = Manager(pass);
  int code = CFG_ERR_NOT_INIT;
  if (manager != nullptr) {
    code = Terminated(path, kNameCapacity) ? manager->SetLogPath(path) : CFG_ERR_PARAM;
  }
  reply.Code(code);
  return 0;
}

int GetLogPaths(Reply& reply, const RemotePass& pass) {
  CCfgMange* manager = Manager(pass);
  // Copied while the path cannot change under the copy.
  char path[kPathSize] = {};
  if (manager != nullptr) {
    manager->CopyLogPath(path);
  } else {
    comm_strncpy(path, DefaultLogPath(), static_cast<int>(sizeof path), 0);
  }
  reply.Code(CFG_OK);
  reply.Strings(path);
  return 0;
}

int GetCfgList(Reply& reply, const RemotePass& pass) {
  CCfgMange* manager = Manager(pass);
  // Measured and filled at once: the list of one moment, shared with the other callers until
  // the work configuration changes, so that no call holds a copy of its own. Without the memory
  // for it the count is CFG_ERR_PARAM.
  std::shared_ptr<const KeyList> list;
  if (manager != nullptr) list = manager->SharedKeyList();
  int count = list != nullptr ? static_cast<int>(list->size()) : 0;
  reply.Value(&count, sizeof count);
  for (int i = 0; i < count; ++i) {
    reply.Strings(list->section(static_cast<size_t>(i)), list->key(static_cast<size_t>(i)));
  }
  return 0;
}

int FilesWrites(Reply& reply, const RemotePass& pass) {
  char name[kNameCapacity] = {};
  char text[kTextCapacity] = {};
  int position = 0;
  int popped = PopParams(reply.call(), {name, kNameCapacity}, {text, kTextCapacity},
                         {&position, kIntCapacity});
  if (popped != 0) return popped;
  CCfgMange* manager = Manager(pass);
  int code = CFG_ERR_NOT_INIT;
  if (manager != nullptr) {
    bool usable = Terminated(name, kNameCapacity) && Terminated(text, kTextCapacity);
    code = usable ? manager->Write(name, text, position) : CFG_ERR_PARAM;
  }
  reply.Code(code);
  return 0;
}

int FilesRead(Reply& reply, const RemotePass& pass) {
  char name[kNameCapacity] = {};
  int position = 0;
  int popped = PopParams(reply.call(), {name, kNameCapacity}, {&position, kIntCapacity});
  if (popped != 0) return popped;
  CCfgMange* manager = Manager(pass);
  int value = CFG_ERR_NOT_INIT;
  std::unique_ptr<char[]> text;
  if (manager != nullptr && !Terminated(name, kNameCapacity)) {
    value = CFG_ERR_PARAM;
  } else if (manager != nullptr) {
    // Measured from the position: only what is sent is ever held.
    int measured = manager->ReadLength(name, position);
    value = measured > kMaxReadReply ? CFG_ERR_TOO_LARGE : measured;
    if (value > 0) {
      text.reset(new char[static_cast<size_t>(measured) + 1]());
      // A file that grew since the measure gives no more than was measured.
      value = manager->Read(name, text.get(), position, measured);
    }
  }
  reply.Code(value);
  if (value > 0) reply.Strings(text.get());
  return 0;
}

int FilesClose(Reply& reply, const RemotePass& pass) {
  char name[kNameCapacity] = {};
  auto pop = g_remote_entries.tramelo_pop_string;
  if (pop == nullptr) return CFG_ERR_NO_REMOTE;
  int popped = pop(reply.call(), name, nullptr, nullptr, nullptr, nullptr, nullptr);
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
  reply.Code(code);
  return 0;
}

int FilesGetList(Reply& reply, const RemotePass& pass) {
  CCfgMange* manager = Manager(pass);
  // Measured and filled in one lock section, so the block holds the names of one moment.
  std::string names = manager != nullptr ? manager->FileListSnapshot() : std::string();
  int measured = names.empty() ? 0 : static_cast<int>(names.size()) + 1;
  // The block's closing zero bytes are added before the count goes out.
  if (measured > 0) names.append(2, '\0');
  reply.Value(&measured, sizeof measured);
  if (measured <= 0) return 0;
  reply.Value(names.data(), measured + 1);
  return 0;
}

}  // namespace

int remote_modify_cfg(void* call) noexcept {
  return Answer(call, [](Reply& reply, const RemotePass& pass) {
    return ModifyDocument(reply, pass, &CCfgMange::config);
  });
}

int remote_get_cfgs(void* call) noexcept {
  return Answer(call, [](Reply& reply, const RemotePass& pass) {
    return ReadDocument(reply, pass, &CCfgMange::config);
  });
}

int remote_modify_sys_cfg(void* call) noexcept {
  return Answer(call, [](Reply& reply, const RemotePass& pass) {
    return ModifyDocument(reply, pass, &CCfgMange::sys_config);
  });
}

int remote_get_sys_cfgs(void* call) noexcept {
  return Answer(call, [](Reply& reply, const RemotePass& pass) {
    return ReadDocument(reply, pass, &CCfgMange::sys_config);
  });
}

int remote_set_log_path(void* call) noexcept { return Answer(call, SetLogPath); }

int remote_get_log_paths(void* call) noexcept { return Answer(call, GetLogPaths); }

int remote_get_cfg_list(void* call) noexcept { return Answer(call, GetCfgList); }

int remote_files_writes(void* call) noexcept { return Answer(call, FilesWrites); }

int remote_files_read(void* call) noexcept { return Answer(call, FilesRead); }

int remote_files_close(void* call) noexcept { return Answer(call, FilesClose); }

int remote_files_get_list(void* call) noexcept { return Answer(call, FilesGetList); }
