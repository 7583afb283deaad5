/*
 * Finds and reads the last lines of a file. lastLinesOffset scans backwards from the end in 64 KiB
 * blocks and counts line ends until it knows where the wanted lines begin. It stops early at a
 * lower bound, `floor`. tailLines opens the file, takes its size once with fstat, sets the bound
 * from `maxBytes`, gets the start offset, then reads forwards to that size and hands each line to
 * the callback. The collecting overload wraps the callback form.
 */
#include "util/tail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "util/fd.h"

namespace tarvelnost {

// Example: "a\nb\nc\n" (size 6) with count 2 drops the final "\n", finds line ends at 3 and 1, and
// returns 2, the start of "b\nc\n".
Result<off_t> lastLinesOffset(int fd, off_t size, size_t count, off_t floor) {
  if (count == 0 || size <= floor) return size;
  constexpr size_t kBlock = 64 * 1024;
  std::string block(kBlock, '\0');
  off_t pos = size;
  size_t seen = 0;
  bool last = true;  // the block that holds the file's final byte
  while (pos > floor) {
    // Each block ends at `pos` and starts at most 64 KiB earlier, but never before `floor` or 0.
    off_t start = std::max(floor, pos > static_cast<off_t>(kBlock) ? pos - static_cast<off_t>(kBlock) : 0);
    size_t want = static_cast<size_t>(pos - start);
    size_t got = 0;
    while (got < want) {
      ssize_t n = ::pread(fd, block.data() + got, want - got, start + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error::fromErrno(errno, "read");
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    // A zero-byte pread before `want` bytes means the file is now shorter than `size`.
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
  // Fewer than `count` line ends lie above the bound, so the lines start at `floor` itself.
  return floor;
}

Error tailLines(const std::string& path, size_t count,
                const std::function<void(std::string_view)>& onLine, uint64_t maxBytes) {
  UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f) {
    // A missing file gives no lines and no error.
    if (errno == ENOENT) return {};
    return Error::fromErrno(errno, "open " + path);
  }
  struct stat st;
  if (::fstat(f.get(), &st) != 0) return Error::fromErrno(errno, "stat " + path);
  if (count == 0 || st.st_size == 0) return {};
  // Example: size 100 and maxBytes 30 give floor 70; with kWholeTail the floor is 0.
  const off_t floor = static_cast<uint64_t>(st.st_size) > maxBytes ? st.st_size - static_cast<off_t>(maxBytes) : 0;
  auto from = lastLinesOffset(f.get(), st.st_size, count, floor);
  if (!from) return Error::wrap("read " + path, from.error());
  off_t offset = *from;
  // Starting at the bound inside a line: that line is cut and left out.
  bool skipping = false;
  // The byte before the bound tells whether the line starting there is whole. A '\n' means it is;
  // any other byte, or a failed read, means it is cut and is skipped.
  if (offset == floor && floor > 0) {
    char before = 0;
    skipping = ::pread(f.get(), &before, 1, floor - 1) != 1 || before != '\n';
  }
  std::string pending;
  char buf[64 * 1024];
  // The loop reads only up to the size taken by fstat, so bytes appended later are not read.
  while (offset < st.st_size) {
    size_t want = static_cast<size_t>(std::min<off_t>(sizeof buf, st.st_size - offset));
    ssize_t got = ::pread(f.get(), buf, want, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Error::fromErrno(errno, "read " + path);
    if (got == 0) break;
    offset += got;
    std::string_view chunk(buf, static_cast<size_t>(got));
    if (skipping) {
      size_t nl = chunk.find('\n');
      // A chunk with no line end lies wholly inside the cut line.
      if (nl == std::string_view::npos) continue;
      chunk.remove_prefix(nl + 1);
      skipping = false;
    }
    // A line held entirely in this chunk is passed as a view into `buf` without copying. A line
    // that began in an earlier chunk is finished in `pending`. Either view is valid only during
    // the call, since both buffers are reused.
    for (size_t nl; (nl = chunk.find('\n')) != std::string_view::npos; chunk.remove_prefix(nl + 1)) {
      if (pending.empty()) {
        onLine(chunk.substr(0, nl));
      } else {
        pending.append(chunk.substr(0, nl));
        onLine(pending);
        pending.clear();
      }
    }
    pending.append(chunk);
  }
  // A final line without a trailing "\n" is still delivered.
  if (!pending.empty()) onLine(pending);
  return {};
}

Result<std::vector<std::string>> tailLines(const std::string& path, size_t count, uint64_t maxBytes) {
  std::vector<std::string> out;
  // Each view is copied into a string, because it does not outlive the callback.
  TRY(tailLines(path, count, [&](std::string_view line) { out.emplace_back(line); }, maxBytes));
  return out;
}

}  // namespace tarvelnost
