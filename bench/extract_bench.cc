// Extraction of a gzip member as the program does it (decompressed in one
// call into the mapped temporary file, which is then synced and renamed)
// against `gzip -dc member > file`, on the same member in the same run.
// Each run is a child process, so that its peak resident memory is its own.
//
//   extract_bench [member.gz|-] [work-dir]
//   extract_bench --carried-size    decompressed size of the carried core
//
// With "-" the carried core ("bundle/mihomo.gz") is measured;
// its pages are mapped from the executable, as in the program. A member
// file is mapped read-only from disk the same way.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "core/bundle.h"
#include "util/fs.h"

namespace {

struct Run {
  double seconds = 0;
  long maxRssKiB = 0;
  int status = -1;
};

// Runs `body` in a child and measures it from the parent. The member's
// pages are not resident in the child: it faults them in from the page
// cache, as a fresh process would.
Run measure(const std::function<int()>& body) {
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  Run r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.maxRssKiB = usage.ru_maxrss;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// The best time of `rounds` runs of each body, interleaved so that both
// share any drift of a busy machine; the output file is removed before
// every run, outside the measurement.
void bestOf(int rounds, const std::string& out, const std::function<int()>& a, Run& ra,
            const std::function<int()>& b, Run& rb) {
  for (int i = 0; i < rounds; ++i) {
    for (auto [body, best] : {std::pair{&a, &ra}, std::pair{&b, &rb}}) {
      ::unlink(out.c_str());
      Run r = measure(*body);
      if (r.status != 0) {
        best->status = r.status;
        return;
      }
      if (i == 0 || r.seconds < best->seconds) best->seconds = r.seconds;
      best->maxRssKiB = std::max(best->maxRssKiB, r.maxRssKiB);
      best->status = 0;
    }
  }
}

uint32_t isize(std::string_view gz) {
  uint32_t n = 0;
  std::memcpy(&n, gz.data() + gz.size() - 4, 4);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  std::string memberPath = argc > 1 ? argv[1] : "-";
  if (memberPath == "--carried-size") {
    auto carried = tarvelnost::embeddedFile("bundle/mihomo.gz");
    std::printf("%u\n", carried ? isize(*carried) : 0u);
    return 0;
  }
  std::string work = argc > 2 ? argv[2] : "/tmp";
  std::string out = work + "/extract-bench.out";

  std::string_view member;
  std::string source;
  if (memberPath == "-") {
    auto carried = tarvelnost::embeddedFile("bundle/mihomo.gz");
    if (!carried) {
      std::fprintf(stderr, "this executable carries no core\n");
      return 1;
    }
    member = *carried;
    source = "carried bundle/mihomo.gz";
    // gzip -dc needs the member as a file.
    memberPath = work + "/extract-bench-member.gz";
    if (tarvelnost::writeFileAtomic(memberPath, member, 0644)) return 1;
  } else {
    int fd = ::open(memberPath.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      std::perror(memberPath.c_str());
      return 1;
    }
    void* map = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) {
      std::perror("mmap");
      return 1;
    }
    member = {static_cast<const char*>(map), static_cast<size_t>(st.st_size)};
    source = memberPath;
  }
  double compressedMB = static_cast<double>(member.size()) / 1e6;
  double plainMB = static_cast<double>(isize(member)) / 1e6;
  std::printf("member: %s, %.1f MB compressed, %.1f MB decompressed\n", source.c_str(), compressedMB,
              plainMB);

  Run ours, gzip;
  bestOf(
      7, out,
      [&] {
        tarvelnost::Error err = tarvelnost::extractGzip(member, out, 0755);
        if (err) std::fprintf(stderr, "extract: %s\n", err.text().c_str());
        return err ? 1 : 0;
      },
      ours,
      [&] {
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return 1;
        ::dup2(fd, 1);
        ::execlp("gzip", "gzip", "-dc", memberPath.c_str(), static_cast<char*>(nullptr));
        return 127;
      },
      gzip);
  ::unlink(out.c_str());
  if (ours.status != 0 || gzip.status != 0) {
    std::fprintf(stderr, "a run failed (ours %d, gzip %d)\n", ours.status, gzip.status);
    return 1;
  }
  double oursRate = plainMB / ours.seconds;
  double gzipRate = plainMB / gzip.seconds;
  constexpr double kMiB = 1024.0 * 1024.0;
  double inMiB = static_cast<double>(member.size()) / kMiB;
  double outMiB = static_cast<double>(isize(member)) / kMiB;
  std::printf("extractGzip : %7.1f MB/s  (%.3f s)  peak RSS %6.1f MiB\n", oursRate, ours.seconds,
              ours.maxRssKiB / 1024.0);
  std::printf("gzip -dc    : %7.1f MB/s  (%.3f s)  peak RSS %6.1f MiB\n", gzipRate, gzip.seconds,
              gzip.maxRssKiB / 1024.0);
  std::printf("speed-up    : %.2fx gzip -dc (goal >= 3x)\n", oursRate / gzipRate);
  // Both the member's pages and the whole output are resident when the
  // single decompression call ends; what matters is what comes on top.
  double peakMiB = ours.maxRssKiB / 1024.0;
  std::printf("peak memory : %.1f MiB = %.1f MiB compressed member + %.1f MiB output + %.1f MiB "
              "(goal: the extra part <= 8 MiB)\n",
              peakMiB, inMiB, outMiB, peakMiB - inMiB - outMiB);
  return 0;
}
