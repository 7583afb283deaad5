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
