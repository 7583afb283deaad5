#include "core/bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "app/peers.h"
#include "util/fs.h"
#include "util/strings.h"
#include "util/system.h"

// The carried tree, laid out by the generated assembler file: a count,
// then per member the offsets (from the table's start) and lengths of its
// name and of its bytes; the names and bytes follow in the same section.
extern "C" const unsigned char tarvelnost_bundle_table[];

namespace tarvelnost {
namespace {

// Extraction and copies move data in steps of this size: large enough for
// zlib and the kernel to run at full speed, small enough to keep the
// process's own memory at a few hundred KiB whatever the file's size.
constexpr size_t kStep = 256 * 1024;

struct MemberEntry {
  uint64_t nameOffset, nameLength, dataOffset, dataLength;
};

uint64_t memberCount() {
  uint64_t n;
  std::memcpy(&n, tarvelnost_bundle_table, sizeof n);
  return n;
}

MemberEntry memberEntry(uint64_t i) {
  MemberEntry e;
  std::memcpy(&e, tarvelnost_bundle_table + sizeof(uint64_t) + i * sizeof e, sizeof e);
  return e;
}

std::string_view bytesAt(uint64_t offset, uint64_t length) {
  return {reinterpret_cast<const char*>(tarvelnost_bundle_table) + offset, length};
}

// Whether `path` names something that exists and is not a directory.
bool existsNotDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// A file written under a temporary name beside its target and renamed over
// it only by commit(), so that a reader (or a later run) never sees a
// partial file under the target's name. Without a commit the temporary
// file is removed.
class PendingFile {
 public:
  ~PendingFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!tmp_.empty()) ::unlink(tmp_.c_str());
  }

  // Creates the temporary file; it gets the mode of an existing target,
  // else `mode`.
  Error open(const std::string& target, mode_t mode) {
    target_ = target;
    struct stat st;
    if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
    std::string base = target.substr(target.rfind('/') + 1);
    std::string name = pathJoin(pathDir(target), "." + base + ".tmp-XXXXXX");
    fd_ = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd_ < 0) return Error::fromErrno(errno, "open " + target);
    tmp_ = name;
    if (::fchmod(fd_, mode) != 0) return Error::fromErrno(errno, "chmod " + target);
    return {};
  }

  Error write(const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
      ssize_t n = ::write(fd_, p, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error::fromErrno(errno, "write " + target_);
      }
      p += n;
      size -= static_cast<size_t>(n);
    }
    return {};
  }

  // Makes the content durable and moves it to the target's name.
  Error commit() {
    if (::fsync(fd_) != 0) return Error::fromErrno(errno, "sync " + target_);
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return Error::fromErrno(errno, "close " + target_);
    if (::rename(tmp_.c_str(), target_.c_str()) != 0) {
      return Error::fromErrno(errno, "rename " + target_);
    }
    tmp_.clear();
    return {};
  }

 private:
  std::string target_;
  std::string tmp_;
  int fd_ = -1;
};

// Releases zlib's state on every way out.
struct Inflater {
  z_stream zs{};
  bool ready = false;
  ~Inflater() {
    if (ready) inflateEnd(&zs);
  }
};

Error gzipError(const z_stream& zs, const gz_header& header) {
  std::string msg = zs.msg ? zs.msg : "";
  if (header.done != 1) return Error::make("gzip: invalid header");
  if (msg == "incorrect data check" || msg == "incorrect length check") {
    return Error::make("gzip: invalid checksum");
  }
  return Error::make("flate: corrupt input" + (msg.empty() ? "" : " (" + msg + ")"));
}

}  // namespace

std::optional<std::string_view> embeddedFile(std::string_view member) {
  for (uint64_t i = 0, n = memberCount(); i < n; ++i) {
    MemberEntry e = memberEntry(i);
    if (bytesAt(e.nameOffset, e.nameLength) == member) return bytesAt(e.dataOffset, e.dataLength);
  }
  return std::nullopt;
}

std::vector<std::string_view> embeddedMembers() {
  std::vector<std::string_view> names;
  for (uint64_t i = 0, n = memberCount(); i < n; ++i) {
    MemberEntry e = memberEntry(i);
    names.push_back(bytesAt(e.nameOffset, e.nameLength));
  }
  return names;
}

Error extractGzip(std::string_view gz, const std::string& target, mode_t mode) {
  Inflater inf;
  // 16 + MAX_WBITS: a gzip wrapper (header and CRC-32/length trailer) only.
  if (inflateInit2(&inf.zs, 16 + MAX_WBITS) != Z_OK) return Error::make("gzip: out of memory");
  inf.ready = true;
  gz_header header{};
  inflateGetHeader(&inf.zs, &header);

  PendingFile out;
  TRY(out.open(target, mode));
  std::unique_ptr<unsigned char[]> buf(new unsigned char[kStep]);
  const unsigned char* next = reinterpret_cast<const unsigned char*>(gz.data());
  size_t left = gz.size();
  for (;;) {
    if (inf.zs.avail_in == 0 && left > 0) {
      size_t step = std::min(left, kStep);
      inf.zs.next_in = const_cast<unsigned char*>(next);
      inf.zs.avail_in = static_cast<uInt>(step);
      next += step;
      left -= step;
    }
    inf.zs.next_out = buf.get();
    inf.zs.avail_out = static_cast<uInt>(kStep);
    int rc = inflate(&inf.zs, Z_NO_FLUSH);
    size_t produced = kStep - inf.zs.avail_out;
    if (produced > 0) TRY(out.write(buf.get(), produced));
    if (rc == Z_STREAM_END) {
      // The trailer's CRC-32 and length matched. Concatenated members
      // continue the stream, as gzip -d reads them.
      if (inf.zs.avail_in == 0 && left == 0) break;
      if (inflateReset(&inf.zs) != Z_OK) return Error::make("gzip: invalid header");
      header = gz_header{};
      inflateGetHeader(&inf.zs, &header);
      continue;
    }
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR && inf.zs.avail_in == 0 && left == 0) {
      return Error::make(header.done == 1 ? "unexpected EOF" : "gzip: invalid header");
    }
    if (rc == Z_MEM_ERROR) return Error::make("gzip: out of memory");
    return gzipError(inf.zs, header);
  }
  return out.commit();
}

Error extractEmbeddedGzip(std::string_view member, const std::string& target, mode_t mode) {
  auto bytes = embeddedFile(member);
  if (!bytes) return Error::fromErrno(ENOENT, "open " + std::string(member));
  return extractGzip(*bytes, target, mode);
}

Result<std::string> extractBundledCore(const std::string& target) {
  // A core extracted once is reused as it is, also by a newer client: the
  // file may carry capabilities granted to it since.
  struct stat st;
  if (::stat(target.c_str(), &st) == 0) return target;
  TRY(mkdirAll(pathDir(target), 0755));
  TRY(extractEmbeddedGzip("bundle/mihomo.gz", target, 0755));
  return target;
}

Result<std::string> findCore(const paths& p) {
  if (auto exe = sys().executablePath()) {
    std::string dir = pathDir(*exe);
    for (const char* name : {"mihomo", "mihomo-linux-amd64", "clash-meta", "clash"}) {
      std::string candidate = pathJoin(dir, name);
      if (candidate.find('/') != std::string::npos) {
        if (existsNotDir(candidate)) return candidate;
      } else if (auto found = sys().lookPath(candidate)) {
        return *found;
      }
    }
  }
  auto extracted = extractBundledCore(pathJoin(p.bin, core::kExecutableName));
  if (extracted) return *extracted;
  for (const char* name : {"mihomo", "clash-meta", "clash"}) {
    if (auto found = sys().lookPath(name)) return *found;
  }
  // A carried core that could not be written (full disk, read-only data
  // directory) is the real reason, not a missing core.
  if (embeddedFile("bundle/mihomo.gz")) {
    return Error::wrap("释放内置 mihomo 核心失败", extracted.error());
  }
  return Error::make(
      "未找到 mihomo 核心，请使用单文件版、完整目录包，或使用 tarvelnost-cli start --core "
      "/path/to/mihomo");
}

Result<std::string> resolveCore(commandContext& ctx, const std::string& explicitPath) {
  std::string path = trimSpace(explicitPath);
  if (path.empty()) path = trimSpace(envOr("TARVELNOST_CORE"));
  if (!path.empty()) {
    // A named core is used as named or not at all: falling back to another
    // core would run something the user did not ask for.
    if (existsNotDir(path)) return path;
    return Error::make("指定的核心不可用: " + path);
  }
  return findCore(ctx.paths);
}

Error ensureBundledUI(const std::string& dir) {
  TRY(mkdirAll(dir, 0755));
  for (std::string_view member : embeddedMembers()) {
    if (!startsWith(member, "ui/")) continue;
    std::string_view name = member.substr(3);
    if (name.empty() || name.find('/') != std::string_view::npos) continue;
    TRY(writeFileAtomic(pathJoin(dir, name), *embeddedFile(member), 0644));
  }
  return {};
}

std::optional<std::string> bundledDataDir() {
  if (auto exe = sys().executablePath()) {
    std::string dir = pathJoin(pathDir(*exe), "data");
    if (existsNotDir(pathJoin(dir, "GEOIP.metadb"))) return dir;
  }
  if (existsNotDir("data/GEOIP.metadb")) return std::string("data");
  return std::nullopt;
}

Error ensureBundledData(const std::string& dir) {
  std::optional<std::string> source = bundledDataDir();
  TRY(mkdirAll(dir, 0755));
  for (const char* name : core::kDataFiles) {
    std::string target = pathJoin(dir, name);
    if (source) {
      std::string from = pathJoin(*source, name);
      if (shouldSkipCopy(from, target)) continue;
      TRY(copyFile(from, target, 0644));
      continue;
    }
    // Never replaced or examined once present: the user may have put
    // newer geodata there.
    struct stat st;
    if (::stat(target.c_str(), &st) == 0) continue;
    if (Error e = extractEmbeddedGzip("bundle/" + std::string(name) + ".gz", target, 0644)) {
      return Error::wrap("缺少地理数据库 " + std::string(name) + "，请使用完整单文件版或目录包", e);
    }
  }
  return {};
}

bool shouldSkipCopy(const std::string& source, const std::string& target) {
  struct stat src, dst;
  if (::stat(source.c_str(), &src) != 0 || ::stat(target.c_str(), &dst) != 0) return false;
  if (src.st_size != dst.st_size) return false;
  const timespec& a = src.st_mtim;
  const timespec& b = dst.st_mtim;
  bool sourceNewer = a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
  return !sourceNewer;
}

Error copyFile(const std::string& source, const std::string& target, mode_t mode) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Error::fromErrno(errno, "open " + source);
  std::unique_ptr<int, void (*)(int*)> closeIn(&in, [](int* fd) { ::close(*fd); });
  PendingFile out;
  TRY(out.open(target, mode));
  std::unique_ptr<char[]> buf(new char[kStep]);
  for (;;) {
    ssize_t n = ::read(in, buf.get(), kStep);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno(errno, "read " + source);
    }
    if (n == 0) break;
    TRY(out.write(buf.get(), static_cast<size_t>(n)));
  }
  return out.commit();
}

}  // namespace tarvelnost
