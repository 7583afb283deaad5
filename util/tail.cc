#include "util/tail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/strings.h"

namespace tarvelnost {
namespace {

// Closes a descriptor on every way out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { if (fd_ >= 0) ::close(fd_); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::vector<std::string> lastLines(const std::string& path, size_t count, size_t maxBytes) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0 || count == 0) return {};
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  off_t size = st.st_size;
  off_t from = size > static_cast<off_t>(maxBytes) ? size - static_cast<off_t>(maxBytes) : 0;
  std::string tail(static_cast<size_t>(size - from), '\0');
  size_t got = 0;
  while (got < tail.size()) {
    ssize_t n = ::pread(fd.get(), tail.data() + got, tail.size() - got, from + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  tail.resize(got);
  // A cut first line is not a line of its own.
  if (from > 0) {
    size_t nl = tail.find('\n');
    tail.erase(0, nl == std::string::npos ? tail.size() : nl + 1);
  }
  if (!tail.empty() && tail.back() == '\n') tail.pop_back();
  if (tail.empty()) return {};
  std::vector<std::string> lines = split(tail, '\n');
  if (lines.size() > count) lines.erase(lines.begin(), lines.end() - static_cast<long>(count));
  for (auto& line : lines) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
  }
  return lines;
}

Result<off_t> lastLinesOffset(int fd, off_t size, size_t count) {
  if (count == 0 || size <= 0) return size;
  constexpr size_t kBlock = 64 * 1024;
  std::string block(kBlock, '\0');
  off_t pos = size;
  size_t seen = 0;
  bool last = true;  // the block that holds the file's final byte
  while (pos > 0) {
    off_t start = pos > static_cast<off_t>(kBlock) ? pos - static_cast<off_t>(kBlock) : 0;
    size_t want = static_cast<size_t>(pos - start);
    size_t got = 0;
    while (got < want) {
      ssize_t n = ::pread(fd, block.data() + got, want - got, start + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error::fromErrno(errno, "read");
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    if (got < want) return Error::make("read: file shrank while read");
    size_t i = want;
    // The final line end closes the last line; it starts none.
    if (last && i > 0 && block[i - 1] == '\n') --i;
    last = false;
    while (i > 0) {
      --i;
      if (block[i] == '\n' && ++seen == count) return start + static_cast<off_t>(i) + 1;
    }
    pos = start;
  }
  return 0;
}

Result<std::string> readTail(const std::string& path, size_t maxBytes) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Error::fromErrno(errno, "open " + path);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Error::fromErrno(errno, "stat " + path);
  off_t from = st.st_size > static_cast<off_t>(maxBytes) ? st.st_size - static_cast<off_t>(maxBytes) : 0;
  std::string text(static_cast<size_t>(st.st_size - from), '\0');
  size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::pread(fd.get(), text.data() + got, text.size() - got, from + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::fromErrno(errno, "read " + path);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  return text;
}

}  // namespace tarvelnost
