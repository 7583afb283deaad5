// The core executable to run and the files carried inside our executable
// (gzip-compressed core and geodata, console files), put in place on demand.
#ifndef TARVELNOST_CORE_BUNDLE_H_
#define TARVELNOST_CORE_BUNDLE_H_

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/paths.h"
#include "util/error.h"

namespace tarvelnost {

// The one place that decides which core runs (start, restart, the
// service, the TUN grant, and what doctor checks): `explicitPath` (start's
// --core), else the TARVELNOST_CORE variable, either trimmed and taken only
// when it names an existing non-directory ("指定的核心不可用: %s" otherwise,
// never falling back); else findCore. The recorded `CorePath` (the core the last start ran) is
// never read here.
Result<std::string> resolveCore(const paths& p, const std::string& explicitPath);
// A core beside the executable, else the carried one extracted into bin,
// else one on the search path.
Result<std::string> findCore(const paths& p);
// Extracts the carried core to `target` (0755) unless something is already
// there (then `target` is returned unexamined).
Result<std::string> extractBundledCore(const std::string& target);
// Decompresses the gzip member `member` of the carried tree into `target`,
// written under a temporary name and renamed only after the checksum passed.
// An existing target keeps its mode; a new one gets `mode`.
Error extractEmbeddedGzip(std::string_view member, const std::string& target, mode_t mode);
// The same for gzip bytes held in memory (one or more concatenated members):
// a single member whose trailer gives its size is decompressed in one call
// into memory of that size, anything else is streamed through zlib.
// Errors: "gzip: invalid header", "gzip: invalid checksum", "unexpected EOF",
// "flate: corrupt input (...)", or the file system's.
Error extractGzip(std::string_view gz, const std::string& target, mode_t mode);
// Writes the three console files into `dir` (every time).
Error ensureBundledUI(const std::string& dir);
// Puts the four geodata files into `dir` (copied from a package's data
// folder, or extracted from the carried tree).
Error ensureBundledData(const std::string& dir);
// The directory package's data folder, if there is one.
std::optional<std::string> bundledDataDir();
// True when `target` exists and need not be copied again from `source`.
bool shouldSkipCopy(const std::string& source, const std::string& target);
// Copies `source` to `target` (atomically) with `mode` for a new file; an
// existing target keeps its mode.
Error copyFile(const std::string& source, const std::string& target, mode_t mode);

// The bytes of a carried member ("bundle/mihomo.gz", "ui/app.js", ...),
// or nullopt when the executable does not carry it.
std::optional<std::string_view> embeddedFile(std::string_view member);
// The names of every carried member, in the order they were carried.
std::vector<std::string_view> embeddedMembers();

// A temporary directory (under TMPDIR) for a core extracted only to be
// examined; removed with the core in it when the guard goes. path() is
// empty when it could not be made.
class coreScratchDir {
 public:
  coreScratchDir();
  ~coreScratchDir();
  coreScratchDir(const coreScratchDir&) = delete;
  coreScratchDir& operator=(const coreScratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A core found for examination.
struct locatedCore {
  std::string path;
  bool temporary = false;  // the carried core, extracted into the scratch directory
};

// The core resolveCore (without --core) picks, without writing to the data
// directory: a carried core not yet extracted into bin is extracted into
// `scratch` instead.
Result<locatedCore> locateCoreReadOnly(const paths& p, const coreScratchDir& scratch);

// The last non-blank line of the core's `-v` output (its version), run
// through the seam. An exit status other than 0 is "-v 退出状态 N".
Result<std::string> coreVersion(const std::string& core);

}  // namespace tarvelnost

#endif  // TARVELNOST_CORE_BUNDLE_H_
