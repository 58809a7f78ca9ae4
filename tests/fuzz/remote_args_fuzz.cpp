// The remote procedures with arguments straight from the input, through stand-in parameter
// entries: every procedure takes only what fits its buffers, refuses a string that fills its
// buffer without a terminator, and gives back its code first and then only the items it owes.
//
// Input: a byte choosing the procedure, a byte whose lowest bit makes the pop fail, then up to
// three arguments, each a 16-bit little-endian length and that many bytes.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "cfg.h"
#include "fuzz_support.h"
#include "manage/cfg_mange.h"
#include "remote/remote_binding.h"
#include "remote/remote_procedures.h"

namespace {

// Managed files and entries pile up across runs; they are dropped this often.
constexpr unsigned kRunsPerReset = 512;
constexpr size_t kMaxArguments = 3;
constexpr int kIntegerCapacity = 4;
constexpr int kStringBufferSize = 256;  // tramelo_pop_string takes no capacities

// What a procedure gives back after its first item.
enum class Reply { kCode, kCodeThenValue, kLogPath, kList, kRead, kFileList };

struct Procedure {
  const char* name;
  RemoteProcedure run;
  Reply reply;
  bool by_string;  // takes its argument with tramelo_pop_string
  size_t arguments;
  int capacities[kMaxArguments];
};

constexpr Procedure kProcedures[] = {
    {"modify_cfg", remote_modify_cfg, Reply::kCode, false, 3, {256, 256, 256}},
    {"get_cfgs", remote_get_cfgs, Reply::kCodeThenValue, false, 2, {32, 32}},
    {"modify_sys_cfg", remote_modify_sys_cfg, Reply::kCode, false, 3, {256, 256, 256}},
    {"get_sys_cfgs", remote_get_sys_cfgs, Reply::kCodeThenValue, false, 2, {32, 32}},
    {"set_log_path", remote_set_log_path, Reply::kCode, false, 1, {256}},
    {"get_log_paths", remote_get_log_paths, Reply::kLogPath, false, 0, {}},
    {"get_cfg_list", remote_get_cfg_list, Reply::kList, false, 0, {}},
    {"files_writes", remote_files_writes, Reply::kCode, false, 3, {256, 1025, kIntegerCapacity}},
    {"files_read", remote_files_read, Reply::kRead, false, 2, {256, kIntegerCapacity}},
    {"files_close", remote_files_close, Reply::kCode, true, 1, {kStringBufferSize}},
    {"files_get_list", remote_files_get_list, Reply::kFileList, false, 0, {}},
};
constexpr size_t kProcedureCount = sizeof kProcedures / sizeof kProcedures[0];

struct Item {
  bool is_string;
  std::string bytes;
};

// One call: the arguments to deliver and what came back.
struct Call {
  const Procedure* procedure = nullptr;
  std::vector<std::string_view> arguments;
  int pop_result = 0;
  int pops = 0;
  bool unterminated = false;  // a string argument filled its buffer to the last byte
  std::vector<Item> items;
};

std::string g_log_folder;
Call* g_call = nullptr;
unsigned g_runs = 0;

Call& Current(void* call) {
  FUZZ_CHECK(call != nullptr && call == g_call);
  return *g_call;
}

// Copies the next argument into a buffer the procedure zero-filled, as far as it fits.
void Deliver(Call& call, size_t index, void* buffer, int capacity) {
  FUZZ_CHECK(buffer != nullptr && capacity > 0);
  auto* bytes = static_cast<unsigned char*>(buffer);
  for (int i = 0; i < capacity; ++i) FUZZ_CHECK(bytes[i] == 0);
  if (index >= call.arguments.size()) return;
  std::string_view argument = call.arguments[index];
  size_t length = std::min(argument.size(), static_cast<size_t>(capacity));
  memcpy(buffer, argument.data(), length);
  if (capacity != kIntegerCapacity && memchr(buffer, 0, static_cast<size_t>(capacity)) == nullptr) {
    call.unterminated = true;
  }
}

int PopParam(void* context, void* b1, int c1, void* b2, int c2, void* b3, int c3, void* b4, int c4,
             void* b5, int c5, void* b6, int c6) noexcept {
  Call& call = Current(context);
  const Procedure& procedure = *call.procedure;
  FUZZ_CHECK(!procedure.by_string && procedure.arguments > 0);
  ++call.pops;
  void* buffers[] = {b1, b2, b3, b4, b5, b6};
  int capacities[] = {c1, c2, c3, c4, c5, c6};
  for (size_t i = 0; i < 6; ++i) {
    if (i < procedure.arguments) {
      FUZZ_CHECK(capacities[i] == procedure.capacities[i]);
      Deliver(call, i, buffers[i], capacities[i]);
    } else {
      FUZZ_CHECK(buffers[i] == nullptr);
    }
  }
  return call.pop_result;
}

int PopString(void* context, char* s1, char* s2, char* s3, char* s4, char* s5, char* s6) noexcept {
  Call& call = Current(context);
  FUZZ_CHECK(call.procedure->by_string);
  ++call.pops;
  FUZZ_CHECK(s2 == nullptr && s3 == nullptr && s4 == nullptr && s5 == nullptr && s6 == nullptr);
  Deliver(call, 0, s1, kStringBufferSize);
  return call.pop_result;
}

int PushParam(void* context, const void* v1, int s1, const void* v2, int s2, const void* v3, int s3,
              const void* v4, int s4, const void* v5, int s5, const void* v6, int s6) noexcept {
  Call& call = Current(context);
  const void* values[] = {v1, v2, v3, v4, v5, v6};
  int sizes[] = {s1, s2, s3, s4, s5, s6};
  Item item{false, {}};
  for (size_t i = 0; i < 6; ++i) {
    if (values[i] == nullptr) continue;
    FUZZ_CHECK(sizes[i] >= 0 && sizes[i] <= 1 << 20);
    item.bytes.append(static_cast<const char*>(values[i]), static_cast<size_t>(sizes[i]));
  }
  call.items.push_back(std::move(item));
  return 0;
}

int PushString(void* context, const char* s1, const char* s2, const char* s3, const char* s4,
               const char* s5, const char* s6) noexcept {
  Call& call = Current(context);
  const char* strings[] = {s1, s2, s3, s4, s5, s6};
  bool ended = false;
  for (const char* text : strings) {
    if (text == nullptr) {
      ended = true;
      continue;
    }
    FUZZ_CHECK(!ended);
    call.items.push_back({true, text});
  }
  return 0;
}

int32_t Integer(const Item& item) {
  FUZZ_CHECK(!item.is_string && item.bytes.size() == 4);
  int32_t value;
  memcpy(&value, item.bytes.data(), sizeof value);
  return value;
}

void CheckString(const Item& item, size_t longest) {
  FUZZ_CHECK(item.is_string && !item.bytes.empty() && item.bytes.size() <= longest);
}

// The items after the first, as the procedure owes them for the value the first carries.
void CheckReply(const Procedure& procedure, int32_t first, const std::vector<Item>& rest) {
  switch (procedure.reply) {
    case Reply::kCode:
      FUZZ_CHECK(first <= 0 && rest.empty());
      break;
    case Reply::kCodeThenValue:
      if (first == CFG_OK) {
        FUZZ_CHECK(rest.size() == 1);
        CheckString(rest[0], kMaxValue);
      } else {
        FUZZ_CHECK((first == CFG_ERR_NOT_FOUND || first == CFG_ERR_PARAM) && rest.empty());
      }
      break;
    case Reply::kLogPath:
      FUZZ_CHECK(first == CFG_OK && rest.size() == 1);
      FUZZ_CHECK(rest[0].is_string && rest[0].bytes == g_log_folder);
      break;
    case Reply::kList:
      FUZZ_CHECK(first >= 0 && rest.size() == 2 * static_cast<size_t>(first));
      for (const Item& item : rest) CheckString(item, kMaxName);
      break;
    case Reply::kRead:
      if (first > 0) {
        FUZZ_CHECK(rest.size() == 1 && rest[0].is_string);
        FUZZ_CHECK(rest[0].bytes.size() <= static_cast<size_t>(first));
      } else {
        FUZZ_CHECK(rest.empty());
      }
      break;
    case Reply::kFileList: {
      FUZZ_CHECK(first >= 0);
      if (first == 0) {
        FUZZ_CHECK(rest.empty());
        break;
      }
      // Names, each with its zero byte, then two more zero bytes.
      FUZZ_CHECK(rest.size() == 1 && !rest[0].is_string);
      const std::string& block = rest[0].bytes;
      FUZZ_CHECK(block.size() == static_cast<size_t>(first) + 1 && block.size() >= 4);
      FUZZ_CHECK(block[block.size() - 2] == '\0' && block.back() == '\0');
      size_t names_end = block.size() - 2;
      for (size_t at = 0; at < names_end;) {
        size_t length = strnlen(block.data() + at, names_end - at);
        FUZZ_CHECK(length > 0 && length <= 127 && at + length < names_end);
        at += length + 1;
      }
      break;
    }
  }
}

// Drops the managed files and the documents' entries the runs left behind.
void Reset() {
  FUZZ_CHECK(files_close(nullptr) == CFG_OK);
  std::error_code ignored;
  std::filesystem::remove_all(g_log_folder, ignored);
  FUZZ_CHECK(std::filesystem::create_directory(g_log_folder));
  CCfgMange* manager = CCfgMange::GetInstance();
  manager->config()->Parse(nullptr);
  manager->sys_config()->Parse(nullptr);
}

void Stop() { cfg_deinit(); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string folder = MakeScratchFolder("cfg-remote-fuzz");
  FUZZ_CHECK(chdir(folder.c_str()) == 0);
  // Entries the log library is handed are dropped: the runs log on every refusal.
  setenv("WENDLE_LEVEL", "0", 0);
  cfg_init();
  std::atexit(Stop);
  g_log_folder = folder + "/log";
  FUZZ_CHECK(std::filesystem::create_directory(g_log_folder));
  g_remote_entries.tramelo_pop_param = PopParam;
  g_remote_entries.tramelo_pop_string = PopString;
  g_remote_entries.tramelo_push_param = PushParam;
  g_remote_entries.tramelo_push_string = PushString;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  if (++g_runs % kRunsPerReset == 0) Reset();
  // Every run starts below the scratch folder, whatever log/path an earlier run stored.
  FUZZ_CHECK(set_log_path(g_log_folder.c_str()) == CFG_OK);

  Call call;
  call.procedure = &kProcedures[data[0] % kProcedureCount];
  call.pop_result = (data[1] & 1) ? -data[1] : 0;
  const auto* bytes = reinterpret_cast<const char*>(data);
  for (size_t at = 2; at + 2 <= size && call.arguments.size() < kMaxArguments;) {
    size_t length = static_cast<size_t>(data[at] | data[at + 1] << 8);
    at += 2;
    length = std::min(length, size - at);
    call.arguments.emplace_back(bytes + at, length);
    at += length;
  }

  const Procedure& procedure = *call.procedure;
  g_call = &call;
  int result = procedure.run(&call);
  g_call = nullptr;

  if (procedure.arguments == 0) {
    FUZZ_CHECK(call.pops == 0);
  } else {
    FUZZ_CHECK(call.pops == 1);
    if (call.pop_result != 0) {
      FUZZ_CHECK(result == call.pop_result && call.items.empty());
      return 0;
    }
  }
  FUZZ_CHECK(result == 0);
  FUZZ_CHECK(!call.items.empty());
  int32_t first = Integer(call.items[0]);
  if (call.unterminated) FUZZ_CHECK(first == CFG_ERR_PARAM);
  CheckReply(procedure, first, std::vector<Item>(call.items.begin() + 1, call.items.end()));
  return 0;
}
