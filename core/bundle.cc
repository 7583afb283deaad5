#include "core/bundle.h"

#include <endian.h>
#include <fcntl.h>
#include <libdeflate.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/peer.h"
#include "util/atomic_file.h"
#include "util/fd.h"
#include "util/fs.h"
#include "util/strings.h"
#include "util/system.h"

// The carried tree, laid out by the generated assembler file: a count,
// then per member the offsets (from the table's start) and lengths of its
// name and of its bytes; the names and bytes follow in the same section.
extern "C" const unsigned char tarvelnost_bundle_table[];

namespace tarvelnost {
namespace {

// Streamed extraction and copies move data in steps of this size: large
// enough for zlib and the kernel to run at full speed, small enough to keep
// the process's own memory at a few hundred KiB whatever the file's size.
constexpr size_t kStep = 256 * 1024;

// Deflate cannot expand less than about 1:1032, so a trailer that claims
// more than this per compressed byte (plus the framing) cannot be the
// member's real size: such input goes the streamed way, which reports what
// is wrong with it.
constexpr uint64_t kMaxDeflateRatio = 1032;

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

// Releases zlib's state on every way out.
struct Inflater {
  z_stream zs{};
  bool ready = false;
  ~Inflater() {
    if (ready) inflateEnd(&zs);
  }
};

// A writable mapping released on every way out: of the pending file itself
// when its blocks can be reserved (so that writing through the mapping can
// never meet a full disk), else of anonymous memory written out afterwards.
class OutputBuffer {
 public:
  ~OutputBuffer() {
    if (data_ != MAP_FAILED) ::munmap(data_, size_);
  }

  // False when `size` bytes cannot be mapped at all; an error when the
  // disk has no room for them.
  Result<bool> map(AtomicFile& out, size_t size) {
    size_ = size;
    if (::fallocate(out.fd(), 0, 0, static_cast<off_t>(size)) == 0) {
      data_ = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, out.fd(), 0);
      inFile_ = data_ != MAP_FAILED;
      fd_ = out.fd();
    } else if (errno == ENOSPC || errno == EDQUOT) {
      return Error::fromErrno(errno, "write " + out.target());
    }
    if (data_ == MAP_FAILED) {
      data_ = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    }
    if (data_ == MAP_FAILED) return false;
    // Large pages where the system lends them: a fault per 4 KiB page
    // costs more than the decompression of it. Only a hint.
    (void)::madvise(data_, size_, MADV_HUGEPAGE);
    return true;
  }
  void* data() const { return data_; }
  // The pending file when the mapping is its pages, else -1.
  int fileFd() const { return inFile_ ? fd_ : -1; }

  // Puts the bytes into the pending file (already there when mapped from it).
  Error finish(AtomicFile& out) {
    if (inFile_) return {};
    return out.write(std::string_view(static_cast<const char*>(data_), size_));
  }

 private:
  void* data_ = MAP_FAILED;
  size_t size_ = 0;
  bool inFile_ = false;
  int fd_ = -1;
};

// Flushes the pages a long decompression has filled to disk while it
// runs: one fdatasync after another, so that the disk's work overlaps the
// decompression and the closing fsync finds little left. A plain start of
// writeback is not enough: the flush of the disk's own cache is what takes
// the time. A failed flush is kept and reported by stop(): the kernel
// reports a write error to a file once, so the closing fsync would not.
class BackgroundWriteback {
 public:
  // Below this size the fsync is short and a thread costs more than it saves.
  static constexpr size_t kMinSize = 8 * 1024 * 1024;

  BackgroundWriteback(int fd, size_t size) : fd_(fd) {
    if (fd < 0 || size < kMinSize) return;
    try {
      thread_ = std::thread([this] { run(); });
    } catch (...) {
      // Without a thread the closing fsync writes everything.
    }
  }
  ~BackgroundWriteback() { (void)stop(); }

  // Ends the flushing; the errno of a flush that failed, else 0.
  int stop() {
    if (thread_.joinable()) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        done_ = true;
      }
      wake_.notify_one();
      thread_.join();
    }
    return failed_;
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!wake_.wait_for(lock, std::chrono::milliseconds(2), [this] { return done_; })) {
      lock.unlock();
      int err = ::fdatasync(fd_) == 0 ? 0 : errno;
      lock.lock();
      if (err != 0) {
        failed_ = err;
        return;
      }
    }
  }

  int fd_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool done_ = false;
  int failed_ = 0;
  std::thread thread_;
};

struct DecompressorDeleter {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// How the whole-buffer attempt ended.
enum class WholeBuffer { written, streamInstead };

// Decompresses a single gzip member in one call into memory sized by its
// trailer, the pending file's own pages where possible: several times the
// speed of a streamed inflate. Anything it does not handle (concatenated
// members, a trailer that cannot be right, a size that cannot be mapped,
// corrupt input) is left to the streamed path, which accepts the first and
// words the errors; the pending file is emptied for it.
Result<WholeBuffer> extractWholeBuffer(std::string_view gz, AtomicFile& out) {
  // A header (10 bytes), the smallest deflate stream (2), the trailer (8).
  if (gz.size() < 20) return WholeBuffer::streamInstead;
  uint32_t trailerSize;
  std::memcpy(&trailerSize, gz.data() + gz.size() - 4, sizeof trailerSize);
  uint64_t size = le32toh(trailerSize);
  if (size == 0 || size > gz.size() * kMaxDeflateRatio) return WholeBuffer::streamInstead;
  std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> d(libdeflate_alloc_decompressor());
  if (!d) return WholeBuffer::streamInstead;

  size_t used = 0, produced = 0;
  libdeflate_result rc;
  {
    OutputBuffer buffer;
    auto mapped = buffer.map(out, size);
    if (!mapped) return mapped.error();
    if (!*mapped) return WholeBuffer::streamInstead;
    BackgroundWriteback writeback(buffer.fileFd(), size);
    rc = libdeflate_gzip_decompress_ex(d.get(), gz.data(), gz.size(), buffer.data(), size, &used,
                                       &produced);
    if (int err = writeback.stop()) return Error::fromErrno(err, "write " + out.target());
    // The checksum and the length in the trailer were checked; a member
    // that stops short of the input is followed by another.
    if (rc == LIBDEFLATE_SUCCESS && used == gz.size() && produced == size) {
      TRY(buffer.finish(out));
      return WholeBuffer::written;
    }
  }
  TRY(out.rewind());
  return WholeBuffer::streamInstead;
}

Error gzipError(const z_stream& zs, const gz_header& header) {
  std::string msg = zs.msg ? zs.msg : "";
  if (header.done != 1) return Error::make("gzip: invalid header");
  if (msg == "incorrect data check" || msg == "incorrect length check") {
    return Error::make("gzip: invalid checksum");
  }
  return Error::make("flate: corrupt input" + (msg.empty() ? "" : " (" + msg + ")"));
}

// Inflates `gz` (one or more concatenated members) in steps into `out`
// and commits it once every member's checksum passed.
Error extractStreamed(std::string_view gz, AtomicFile& out) {
  Inflater inf;
  // 16 + MAX_WBITS: a gzip wrapper (header and CRC-32/length trailer) only.
  if (inflateInit2(&inf.zs, 16 + MAX_WBITS) != Z_OK) return Error::make("gzip: out of memory");
  inf.ready = true;
  gz_header header{};
  inflateGetHeader(&inf.zs, &header);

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
    if (produced > 0) {
      TRY(out.write(std::string_view(reinterpret_cast<const char*>(buf.get()), produced)));
    }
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
  AtomicFile out;
  TRY(out.open(target, mode));
  auto whole = extractWholeBuffer(gz, out);
  if (!whole) return whole.error();
  if (*whole == WholeBuffer::written) return out.commit();
  return extractStreamed(gz, out);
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

Result<std::string> resolveCore(const paths& p, const std::string& explicitPath) {
  std::string path = trimSpace(explicitPath);
  if (path.empty()) path = trimSpace(envOr("TARVELNOST_CORE"));
  if (!path.empty()) {
    // A named core is used as named or not at all: falling back to another
    // core would run something the user did not ask for.
    if (existsNotDir(path)) return path;
    return Error::make("指定的核心不可用: " + path);
  }
  return findCore(p);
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
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return Error::fromErrno(errno, "open " + source);
  AtomicFile out;
  TRY(out.open(target, mode));
  std::unique_ptr<char[]> buf(new char[kStep]);
  for (;;) {
    ssize_t n = ::read(in.get(), buf.get(), kStep);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno(errno, "read " + source);
    }
    if (n == 0) break;
    TRY(out.write(std::string_view(buf.get(), static_cast<size_t>(n))));
  }
  return out.commit();
}

coreScratchDir::coreScratchDir() {
  std::string base = envOr("TMPDIR", "/tmp") + "/tarvelnost-doctor-XXXXXX";
  if (::mkdtemp(base.data())) path_ = base;
}

coreScratchDir::~coreScratchDir() {
  if (path_.empty()) return;
  ::unlink(pathJoin(path_, core::kExecutableName).c_str());
  ::rmdir(path_.c_str());
}

Result<locatedCore> locateCoreReadOnly(const paths& p, const coreScratchDir& scratch) {
  const bool named = !trimSpace(envOr("TARVELNOST_CORE")).empty();
  if (named || fileExists(pathJoin(p.bin, core::kExecutableName))) {
    auto found = resolveCore(p, "");
    if (!found) return found.error();
    return locatedCore{*found, false};
  }
  // Not extracted yet: resolveCore would extract it into bin, so it
  // extracts into the throw-away directory instead.
  if (scratch.path().empty()) return Error::make("无法创建临时目录");
  paths elsewhere = p;
  elsewhere.bin = scratch.path();
  auto found = resolveCore(elsewhere, "");
  if (!found) return found.error();
  return locatedCore{*found, startsWith(*found, scratch.path() + "/")};
}

Result<std::string> coreVersion(const std::string& core) {
  ChildOptions options;
  options.captureOutput = true;
  options.quietStderr = true;
  options.stdinPath = "/dev/null";
  auto result = sys().run({core, "-v"}, options);
  if (!result) return result.error();
  if (result->exitStatus != 0) {
    return Error::make("-v 退出状态 " + std::to_string(result->exitStatus));
  }
  std::string version;
  for (const std::string& line : split(result->output, '\n')) {
    if (!trimSpace(line).empty()) version = trimSpace(line);
  }
  return version;
}

}  // namespace tarvelnost
