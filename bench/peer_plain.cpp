// The physical floor: the bytes read (or written) and their lines counted, nothing parsed.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "peers.h"

namespace bench {

namespace {

// Hops from newline to newline with memchr. Only newline bytes count, so "a\nb" gives 1 and an
// empty text gives 0.
size_t CountLines(const char* text, size_t length) {
  size_t lines = 0;
  const char* end = text + length;
  // After a hit on the last byte, p steps to end and memchr gets length 0, which yields null and
  // ends the loop.
  for (const char* p = text;
       (p = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)))) != nullptr;
       ++p) {
    ++lines;
  }
  return lines;
}

class PlainDoc {
 public:
  void Parse(const std::string& text) { lines_ = CountLines(text.data(), text.size()); }
  void Load(const char* path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    off_t size = lseek(fd, 0, SEEK_END);
    lseek(fd, 0, SEEK_SET);
    // A failed lseek gives -1; clamping it to 0 keeps the cast from asking for a huge buffer.
    buffer_.resize(static_cast<size_t>(size > 0 ? size : 0));
    size_t got = 0;
    // read may deliver less than asked, so it repeats until the buffer is full, the file ends or
    // an error comes; only the bytes received are counted.
    while (got < buffer_.size()) {
      ssize_t n = read(fd, &buffer_[got], buffer_.size() - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    close(fd);
    lines_ = CountLines(buffer_.data(), got);
  }
  size_t Count() const { return lines_; }
  size_t lines() const { return lines_; }

 private:
  std::string buffer_;
  size_t lines_ = 0;
};

template <bool kFromFile>
void RunCount(benchmark::State& state, const Workload& w) {
  // One document serves all iterations, so Load can reuse the buffer's memory after the first.
  PlainDoc doc;
  for (auto _ : state) {
    if (kFromFile) {
      doc.Load(w.path.c_str());
    } else {
      doc.Parse(w.text);
    }
    size_t lines = doc.lines();
    // Keeps the compiler from dropping the count as an unused result.
    benchmark::DoNotOptimize(lines);
  }
  // Checked after the timed loop, so it costs nothing there; it sees the last iteration's count.
  if (doc.lines() != w.lines) state.SkipWithError("wrong line count");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(w.text.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(w.entries.size()));
}

bool WriteText(const char* path, const std::string& text) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // close comes first in the condition, so the descriptor is released after a short write too.
  return close(fd) == 0 && done == text.size();
}

// The file's bytes written in one go: what any writer must at least do.
template <bool kDurable>
void RunWrite(benchmark::State& state, const Workload& w) {
  std::string path = OutputPath("plain", w);
  for (auto _ : state) {
    bool ok = kDurable
                  ? DurableReplace(path, [&](const char* temp) { return WriteText(temp, w.text); })
                  : WriteText(path.c_str(), w.text);
    if (!ok) {
      state.SkipWithError(("cannot write " + path).c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(w.text.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(w.entries.size()));
}

// The floor of a crash-safe save, as a hand-written one makes it: w's bytes to a new file in one
// write, flushed, renamed over the target, and the folder flushed.
template <Place kPlace>
void RunSaveFloor(benchmark::State& state, const Workload& w) {
  const std::string path = OutputPath("floor", w, kPlace);
  const std::string temp = path + ".tmp";
  const std::string folder = path.substr(0, path.rfind('/'));
  for (auto _ : state) {
    // O_EXCL fails if the temporary file exists; the rename or the unlink below clears the name
    // before the next save.
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    // A short write fails the save instead of being continued, which keeps this to one write.
    bool ok = fd >= 0 &&
              write(fd, w.text.data(), w.text.size()) == static_cast<ssize_t>(w.text.size()) &&
              fsync(fd) == 0;
    if (fd >= 0 && close(fd) != 0) ok = false;
    ok = ok && rename(temp.c_str(), path.c_str()) == 0;
    // The rename is an entry in the folder, so the folder needs its own fsync. An earlier failure
    // passes on as -1.
    int dir = ok ? open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    ok = dir >= 0 && fsync(dir) == 0;
    if (dir >= 0) close(dir);
    if (!ok) {
      unlink(temp.c_str());
      state.SkipWithError(("cannot save " + path).c_str());
      break;
    }
  }
  CountWholeDocuments(state, w);
}

}  // namespace

const Peer& PlainPeer() {
  // Built once, on the first call; being static, it stays valid for the pointers that AllPeers
  // hands out.
  static const Peer peer = [] {
    Peer p{"plain", true};
    p.parse = RunCount<false>;
    p.load = RunCount<true>;
    p.save = RunWrite<false>;
    p.save_durable = RunWrite<true>;
    p.save_floor = RunSaveFloor<Place::kScratch>;
    p.save_floor_tmpfs = RunSaveFloor<Place::kTmpfs>;
    return p;
  }();
  return peer;
}

}  // namespace bench
