/*
 * File helpers on plain POSIX calls: readFile and the existence checks report failures as errno
 * errors, mkdirAll builds parents by recursing on the path's own text, and the path functions work
 * on strings alone, with pathJoin, pathDir and pathAbs all ending in pathClean.
 */
#include "util/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "util/fd.h"
#include "util/strings.h"

namespace tarvelnost {

Result<std::string> readFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Error::fromErrno(errno, "open " + path);
  std::string data;
  struct stat st;
  // The size only sizes the reservation; the loop below reads until read returns 0, whatever stat
  // reported.
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno(errno, "read " + path);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

Error mkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error::fromErrno(ENOTDIR, "mkdir " + path);
  }
  // The parent is the text before the last element, not its cleaned form:
  // "a/../b" must first have "a/.." (so "a") before "b" can be made in it.
  std::string_view trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  // A slash at position 0 names the root, which is never made: "/x" recurses nowhere, while "a/b/"
  // trims to "a/b" and makes "a" first.
  size_t slash = trimmed.rfind('/');
  if (slash != std::string_view::npos && slash > 0) {
    std::string parent(trimmed.substr(0, slash));
    TRY(mkdirAll(parent, mode));
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Made meanwhile, or a ".." element that names an existing directory:
    // either way it keeps its own mode.
    if (errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Error::fromErrno(errno, "mkdir " + path);
  }
  // mkdir honours the umask; the mode asked for is the mode wanted.
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 07777) != mode) ::chmod(path.c_str(), mode);
  return {};
}

std::string pathClean(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string> parts;
  for (const std::string& part : split(p, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." cancels the element before it; with none left it is kept for a relative path
      // ("../a/../.." gives "../..") and dropped for a rooted one ("/../x" gives "/x").
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back("..");
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = (rooted ? "/" : "") + join(parts, "/");
  // A rooted path that cleans to nothing keeps its "/"; only a relative one becomes ".".
  return out.empty() ? "." : out;
}

std::string pathJoin(std::string_view a, std::string_view b) {
  // Two empty inputs give "", not ".".
  if (a.empty()) return b.empty() ? "" : pathClean(b);
  if (b.empty()) return pathClean(a);
  return pathClean(std::string(a) + "/" + std::string(b));
}

std::string pathDir(std::string_view p) {
  size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept so that "/x" gives "/" rather than the "." an empty string would clean to.
  return pathClean(p.substr(0, slash + 1));
}

std::string pathAbs(std::string_view p) {
  if (!p.empty() && p[0] == '/') return pathClean(p);
  char buf[PATH_MAX];
  // Without a working directory the path is only cleaned and stays relative.
  if (!::getcwd(buf, sizeof buf)) return pathClean(p);
  return pathJoin(buf, p);
}

bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Error requireFile(const std::string& path, const char* missing) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return {};
  // errno here still holds the stat's result.
  if (errno == ENOENT) return Error::make(missing);
  return Error::fromErrno(errno, "stat " + path);
}

}  // namespace tarvelnost
