// Helpers of the tests: a fresh folder per test, file contents, and the recorded log.
#ifndef CFG_TESTS_SUPPORT_TEST_SUPPORT_H_
#define CFG_TESTS_SUPPORT_TEST_SUPPORT_H_

#include <string>
#include <utility>
#include <vector>

#include "varnak.h"

// A new empty folder, removed with everything in it at the end of the scope. With enter set it
// is the current folder for its lifetime.
class TempDir {
 public:
  explicit TempDir(bool enter = false);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  std::string previous_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
// A temporary file a save left when it was killed a while ago (written an hour back).
void WriteLeftover(const std::string& path, const std::string& content);
// True when anything is at path, a dangling symbolic link too.
bool Exists(const std::string& path);

// folder and name joined with the platform's separator, as the library joins paths.
std::string Join(const std::string& folder, const std::string& name);
// The folder of the running executable, as the system reports it.
std::string ExecutableFolder();

// Whether the tests were built with a sanitizer, whose runtime reserves more address space than
// a memory-limited child may have.
bool SanitizerBuild();

#if !defined(_WIN32)
// Makes the process the user uid, with the group of that number and no other groups: true when
// it could. For a child that runs a test's steps as another user.
bool BecomeUser(unsigned uid);
#endif

#if defined(_WIN32)
// Makes the file at path another user's, where this system lets the test: under Wine, which
// reports the file of another Unix user as owned by another SID, by giving it to the Unix user
// nobody; elsewhere by making another SID its owner, which takes the privilege to. True when the
// system then reports an owner other than the one it had.
bool GiveToAnotherUser(const std::string& path);
#endif

// Sets or removes an environment variable of the process.
void SetEnvironment(const std::string& name, const std::string& value);
void UnsetEnvironment(const std::string& name);

struct LogEntry {
  int level;
  std::string text;
  bool operator==(const LogEntry& other) const {
    return level == other.level && text == other.text;
  }
};

// What the recording log library received. The tests run with it on the library path; the
// bridge must be bound (bind_log_library or cfg_init) for entries to arrive.
class LogRecorder {
 public:
  // Binds the log bridge when it is not bound, and forgets earlier entries. Holds the library
  // loaded of its own, so entries outlive an unbinding.
  LogRecorder();
  ~LogRecorder();
  LogRecorder(const LogRecorder&) = delete;
  LogRecorder& operator=(const LogRecorder&) = delete;
  std::vector<LogEntry> Entries() const;
  // Entries whose text contains part.
  std::vector<LogEntry> Matching(const std::string& part) const;
  // Texts of the entries at level, in order.
  std::vector<std::string> TextsAt(int level) const;
  void Clear();
  // Has the log library call hook with every entry it receives (nullptr: no more).
  void SetHook(void (*hook)(int level, const char* text));

 private:
  template <typename Entry>
  Entry Lookup(const char* name) const;
  sys_module_t module_;
};

#endif  // CFG_TESTS_SUPPORT_TEST_SUPPORT_H_
