#include "core/logs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

namespace tarvelnost {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(200);

struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset(int f = -1) {
    if (fd >= 0) ::close(fd);
    fd = f;
  }
};

}  // namespace

Result<std::vector<std::string>> tailLines(const std::string& path, size_t n) {
  std::vector<std::string> out;
  Fd f;
  f.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) {
    if (errno == ENOENT) return out;
    return Error::fromErrno(errno, "open " + path);
  }
  struct stat st;
  if (::fstat(f.fd, &st) != 0) return Error::fromErrno(errno, "stat " + path);
  if (n == 0 || st.st_size == 0) return out;
  // Read backwards in blocks until n+1 newlines are seen (the file's last
  // newline ends the last line), so a large log costs only its end.
  std::string text;
  off_t pos = st.st_size;
  constexpr off_t kBlock = 64 * 1024;
  while (pos > 0) {
    off_t start = std::max<off_t>(0, pos - kBlock);
    std::string block(static_cast<size_t>(pos - start), '\0');
    ssize_t got = ::pread(f.fd, block.data(), block.size(), start);
    if (got < 0) return Error::fromErrno(errno, "read " + path);
    block.resize(static_cast<size_t>(got));
    text.insert(0, block);
    pos = start;
    if (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) > n) break;
  }
  if (!text.empty() && text.back() == '\n') text.pop_back();
  size_t end = text.size();
  while (out.size() < n) {
    size_t nl = end == 0 ? std::string::npos : text.rfind('\n', end - 1);
    size_t begin = nl == std::string::npos ? 0 : nl + 1;
    if (pos > 0 && nl == std::string::npos) break;  // a partial first line
    out.push_back(text.substr(begin, end - begin));
    if (nl == std::string::npos) break;
    end = nl;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

Error followLines(const std::string& path, const std::function<bool(std::string_view)>& onLine) {
  Fd f;
  ino_t inode = 0;
  off_t offset = 0;
  std::string pending;
  bool first = true;
  for (;;) {
    struct stat named;
    bool exists = ::stat(path.c_str(), &named) == 0;
    if (exists && (f.fd < 0 || named.st_ino != inode)) {
      // A new file (first sight, or a restart recreated it): the first one
      // is followed from its end, any later one from its start.
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        f.reset(fd);
        inode = named.st_ino;
        offset = first ? named.st_size : 0;
        pending.clear();
      }
    }
    first = false;
    if (f.fd >= 0) {
      struct stat st;
      if (::fstat(f.fd, &st) == 0 && st.st_size < offset) {
        offset = 0;  // cut short: read it again from the start
        pending.clear();
      }
      char buf[64 * 1024];
      for (;;) {
        ssize_t got = ::pread(f.fd, buf, sizeof buf, offset);
        if (got <= 0) break;
        offset += got;
        pending.append(buf, static_cast<size_t>(got));
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
          if (!onLine(std::string_view(pending).substr(0, nl))) return {};
          pending.erase(0, nl + 1);
        }
      }
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

}  // namespace tarvelnost
