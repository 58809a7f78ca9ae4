// The tests' side of the scripted remote-call library: registrations, and calls with scripted
// arguments whose pushed items are read back.
#ifndef CFG_TESTS_SUPPORT_REMOTE_SUPPORT_H_
#define CFG_TESTS_SUPPORT_REMOTE_SUPPORT_H_

#include <string>
#include <utility>
#include <vector>

#include "remote/remote_binding.h"
#include "varnak.h"

// One pushed item: 'P' for a value given with tramelo_push_param, 'S' for a string.
using RemoteItem = std::pair<char, std::string>;

struct RemoteReply {
  int result;  // what the procedure returned
  std::vector<RemoteItem> items;
};

// A 4-byte integer argument or item.
std::string IntBytes(int value);
RemoteItem CodeItem(int code);
RemoteItem StringItem(const std::string& text);

class ScriptedRemote {
 public:
  // Holds the library loaded of its own, so registrations outlive an unbinding.
  ScriptedRemote();
  ~ScriptedRemote();
  ScriptedRemote(const ScriptedRemote&) = delete;
  ScriptedRemote& operator=(const ScriptedRemote&) = delete;

  std::vector<std::pair<std::string, RemoteProcedure>> Registrations() const;
  void ClearRegistrations();
  // Runs procedure on a call whose pops deliver arguments, or fail with pop_result.
  RemoteReply Call(RemoteProcedure procedure, const std::vector<std::string>& arguments = {},
                   int pop_result = 0) const;
  // hook(i) runs right after the procedure pushed item i with tramelo_push_param (nullptr
  // removes it): a measured count is pushed before the filling step that follows it.
  void SetPushHook(void (*hook)(int item));
  // The procedure registered under name (nullptr when none).
  RemoteProcedure Registered(const std::string& name) const;

 private:
  template <typename Entry>
  Entry Lookup(const char* name) const;
  sys_module_t module_;
};

#endif  // CFG_TESTS_SUPPORT_REMOTE_SUPPORT_H_
