/*
 * Tests how the program carries a compressed core, geodata and console files and places them on
 * disk. resolveCore and findCore pick a core in a fixed order: a named path, a file beside the
 * executable, extraction into the bin folder, then the search path. extractGzip writes a target
 * only when the whole input decodes. ensureBundledData and ensureBundledUI fill the data and
 * console folders. BundleTest points the system seam at fresh temporary folders, and local zlib
 * helpers build or decode gzip bytes so the files written can be compared.
 */
#include "core/bundle.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/peer.h"
#include "build_settings.h"
#include "tests/support/exe_system.h"
#include "tests/support/testing.h"
#include "util/fs.h"

namespace tarvelnost {
namespace {

using testing::ExeSystem;
using testing::fileMode;
using testing::readText;
using testing::TempDir;
using testing::writeText;

// gzip of `data` (one member) at the given level.
std::string gzipBytes(const std::string& data, int level = 6) {
  // Value-initialising the stream leaves zalloc, zfree and opaque null, so zlib uses its default
  // allocator.
  z_stream zs{};
  // Adding 16 to MAX_WBITS makes deflate write a gzip header and trailer instead of a zlib
  // wrapper.
  deflateInit2(&zs, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound plus 64 bytes of headroom lets a single Z_FINISH call emit the whole member, so
  // no output loop is needed.
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  // If the buffer were too small, deflate would return Z_OK instead of Z_STREAM_END and the test
  // would fail here.
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  // Shrinks the buffer to the bytes actually produced, dropping the unused headroom.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// The decompressed content of a gzip member, for comparison.
std::string gunzip(std::string_view gz) {
  z_stream zs{};
  // With 16 + MAX_WBITS, inflate accepts only a gzip wrapper and checks its CRC-32 and length
  // trailer.
  inflateInit2(&zs, 16 + MAX_WBITS);
  std::string out;
  char buf[65536];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  int rc;
  // Decodes only the first member: inflate returns Z_STREAM_END at its end, which ends the loop,
  // as does any error code.
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    // Appends only this round's output, which is the buffer size minus the space inflate left
    // unused.
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&zs);
  // A corrupt or cut input records a test failure, yet the partial output is still returned.
  EXPECT_EQ(rc, Z_STREAM_END);
  return out;
}

// Returns entry names without "." and "..". A directory that cannot be opened gives an empty list,
// which the tests read as "nothing left behind".
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  // readdir order is unspecified, so sorting lets tests compare against a fixed vector.
  std::sort(names.begin(), names.end());
  return names;
}

// A two-line shell script with mode 0755, enough to count as an executable core candidate.
void makeExecutable(const std::string& path) { writeText(path, "#!/bin/sh\nexit 0\n", 0755); }

void setMtime(const std::string& path, time_t seconds) {
  // Sets the access time and modification time to the same whole second.
  timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}


// A data directory, an executable folder and a search-path folder, each
// empty, with the seam pointing at them.
class BundleTest : public ::testing::Test {
 protected:
  // scoped_ is built from sys_. This relies on sys_ being declared before scoped_, because members
  // are initialised in declaration order.
  BundleTest() : scoped_(sys_) {
    exeDir = tmp_.file("app");
    pathDir = tmp_.file("path");
    home = tmp_.file("home");
    EXPECT_FALSE(mkdirAll(exeDir, 0755));
    EXPECT_FALSE(mkdirAll(pathDir, 0755));
    EXPECT_FALSE(mkdirAll(home, 0700));
    // Files "beside the executable" are looked for in exeDir. The executable file itself is never
    // created.
    sys_.exe = exeDir + "/tarvelnost-cli";
    // PATH holds only the empty pathDir, so search-path lookups find only cores a test puts there.
    sys_.env["PATH"] = pathDir;
    // bin and ui are not created here. Tests check that the code under test creates them with the
    // right modes.
    p.home = home;
    p.bin = home + "/bin";
    p.ui = home + "/ui";
  }

  // The decompressed embedded core, which every extracted core must match byte for byte.
  std::string carriedCore() const { return gunzip(*embeddedFile("bundle/mihomo.gz")); }

  TempDir tmp_;
  ExeSystem sys_;
  ScopedSystem scoped_;
  std::string exeDir, pathDir, home;
  paths p;
};

// ---- the carried tree ------------------------------------------------------

TEST(CarriedTree, HoldsTheCoreGeodataAndConsole) {
  // Every wanted name must be present and the counts must be equal, so any extra carried member
  // fails the test.
  auto members = embeddedMembers();
  std::vector<std::string> names(members.begin(), members.end());
  std::vector<std::string> want = {"bundle/mihomo.gz", "ui/index.html", "ui/app.js", "ui/style.css"};
  for (const char* f : core::kDataFiles) want.push_back("bundle/" + std::string(f) + ".gz");
  for (const auto& w : want) {
    EXPECT_NE(std::find(names.begin(), names.end(), w), names.end()) << w;
    ASSERT_TRUE(embeddedFile(w)) << w;
    EXPECT_FALSE(embeddedFile(w)->empty()) << w;
  }
  EXPECT_EQ(names.size(), want.size());
  // Checks the gzip magic bytes 1f 8b on the carried core, and that the decompressed core starts
  // with the ELF magic.
  EXPECT_EQ(embeddedFile("bundle/mihomo.gz")->substr(0, 2), "\x1f\x8b");
  EXPECT_EQ(gunzip(*embeddedFile("bundle/mihomo.gz")).substr(0, 4), "\x7f" "ELF");
  EXPECT_FALSE(embeddedFile("bundle/none.gz"));
  // A folder name like "ui" is not a member; only the files under it are.
  EXPECT_FALSE(embeddedFile("ui"));
}

TEST(CarriedTree, ConsoleScriptCarriesTheDelayTestAddress) {
  std::string_view js = *embeddedFile("ui/app.js");
  // The build must replace the placeholder with the delay-test address from the build settings.
  EXPECT_EQ(js.find("@TARVELNOST_DELAY_TEST_URL@"), std::string_view::npos);
  EXPECT_NE(js.find(build::kDelayTestURL), std::string_view::npos);
}

// ---- resolveCore -------------------------------------------------------------

// Changes the working directory for one test.
class ScopedCwd {
 public:
  // Saves the old directory as an absolute path before chdir, so the destructor can return to it.
  explicit ScopedCwd(const std::string& dir) : old_(pathAbs(".")) { EXPECT_EQ(::chdir(dir.c_str()), 0); }
  // The "(void)!" form discards chdir's result even where it is marked warn_unused_result.
  ~ScopedCwd() { (void)!::chdir(old_.c_str()); }

 private:
  std::string old_;
};

class ResolveCoreTest : public BundleTest {
 protected:
  Result<std::string> resolve(const std::string& explicitPath) {
    return resolveCore(p, explicitPath);
  }
};

// The cases show that surrounding whitespace is trimmed and an explicit path beats TARVELNOST_CORE
// even when the variable names a missing file. A blank explicit path falls through to the
// variable. A missing file or a directory fails with the path in the message, never falling back
// to exeDir/mihomo.
TEST_F(ResolveCoreTest, NamedCoreIsTakenAsNamedOrFailsWithoutFallback) {
  makeExecutable(tmp_.file("core"));
  ASSERT_FALSE(mkdirAll(tmp_.file("coredir"), 0755));
  makeExecutable(exeDir + "/mihomo");  // would be found by the search
  struct Case {
    std::string explicitPath;
    std::string env;  // TARVELNOST_CORE; "-" for unset
    std::string want;  // the path, or the error text
    bool ok;
  } cases[] = {
      {tmp_.file("core"), "-", tmp_.file("core"), true},
      {"  " + tmp_.file("core") + "\t", "-", tmp_.file("core"), true},
      {"", " " + tmp_.file("core") + " ", tmp_.file("core"), true},
      {tmp_.file("core"), tmp_.file("missing"), tmp_.file("core"), true},
      {" ", tmp_.file("core"), tmp_.file("core"), true},
      {tmp_.file("missing"), "-", "指定的核心不可用: " + tmp_.file("missing"), false},
      {tmp_.file("coredir"), "-", "指定的核心不可用: " + tmp_.file("coredir"), false},
      {"", tmp_.file("missing"), "指定的核心不可用: " + tmp_.file("missing"), false},
      {"", tmp_.file("coredir"), "指定的核心不可用: " + tmp_.file("coredir"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.explicitPath + " | " + c.env);
    // Clears the variable on each pass so one case's setting cannot leak into the next.
    sys_.env.erase("TARVELNOST_CORE");
    if (c.env != "-") sys_.env["TARVELNOST_CORE"] = c.env;
    auto got = resolve(c.explicitPath);
    ASSERT_EQ(got.ok(), c.ok) << (got.ok() ? *got : got.error().text());
    EXPECT_EQ(c.ok ? *got : got.error().text(), c.want);
  }
  // p.bin is never created when a core is named, so the carried core is never written.
  EXPECT_FALSE(fileExists(p.bin + "/mihomo")) << "a named core never leads to extraction";
}

// The relative path is returned exactly as given, not made absolute. Changing into w makes it
// point at the real file.
TEST_F(ResolveCoreTest, RelativeNamedCoreStaysRelative) {
  ASSERT_FALSE(mkdirAll(tmp_.file("w/sub"), 0755));
  makeExecutable(tmp_.file("w/sub/core"));
  ScopedCwd cwd(tmp_.file("w"));
  auto got = resolve("sub/core");
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, "sub/core");
}

// With nothing named and empty folders, the result is the extraction target in p.bin.
TEST_F(ResolveCoreTest, WithoutANameTheCoreIsLookedFor) {
  auto got = resolve("");
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, p.bin + "/mihomo");
}

// ---- findCore ----------------------------------------------------------------

TEST_F(BundleTest, CoreBesideTheExecutableWinsInCandidateOrder) {
  // Each case removes the earlier names, so the first present name in the order mihomo,
  // mihomo-linux-amd64, clash-meta, clash must win.
  struct Case {
    std::vector<std::string> beside;
    std::string want;
  } cases[] = {
      {{"mihomo", "mihomo-linux-amd64", "clash-meta", "clash"}, "mihomo"},
      {{"mihomo-linux-amd64", "clash-meta", "clash"}, "mihomo-linux-amd64"},
      {{"clash-meta", "clash"}, "clash-meta"},
      {{"clash"}, "clash"},
  };
  for (const auto& c : cases) {
    // A fresh directory per case, with sys_.exe moved into it, keeps earlier cases' files from
    // being found.
    TempDir dir;
    sys_.exe = dir.path() + "/tarvelnost-cli";
    for (const auto& name : c.beside) makeExecutable(dir.file(name));
    auto got = findCore(p);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, dir.file(c.want));
  }
  EXPECT_FALSE(fileExists(p.bin)) << "nothing is extracted when a core lies beside the executable";
}

// A directory named mihomo is skipped, so the lookup goes on to extraction.
TEST_F(BundleTest, DirectoryBesideTheExecutableIsNoCore) {
  ASSERT_FALSE(mkdirAll(exeDir + "/mihomo", 0755));
  auto got = findCore(p);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, p.bin + "/mihomo");
}

TEST_F(BundleTest, FirstExtractionCreatesBinAndCoreWithModes) {
  // home already exists from the fixture; mkdirAll on an existing directory must report no error.
  ASSERT_FALSE(mkdirAll(home, 0700));
  makeExecutable(pathDir + "/mihomo");  // the search path comes after extraction
  auto got = findCore(p);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, p.bin + "/mihomo");
  EXPECT_EQ(fileMode(p.bin), 0755);
  EXPECT_EQ(fileMode(p.bin + "/mihomo"), 0755);
  EXPECT_EQ(readText(p.bin + "/mihomo"), carriedCore());
  // Only the finished core is left, so the temporary file used during extraction has been renamed
  // or removed.
  EXPECT_EQ(listDir(p.bin), std::vector<std::string>{"mihomo"}) << "no temporary file is left";
}

TEST_F(BundleTest, ExtractedCoreIsReusedAndExtractedAgainWhenDeleted) {
  // The first call writes the core. The second call finds a file already there and returns success
  // without reading or changing it.
  ASSERT_TRUE(extractBundledCore(p.bin + "/mihomo").ok());
  writeText(p.bin + "/mihomo", "replaced by the user", 0700);
  auto again = extractBundledCore(p.bin + "/mihomo");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(readText(p.bin + "/mihomo"), "replaced by the user") << "an existing core is never examined";
  EXPECT_EQ(fileMode(p.bin + "/mihomo"), 0700);

  // Once the file is gone, findCore extracts again with the default mode 0755.
  ASSERT_EQ(::unlink((p.bin + "/mihomo").c_str()), 0);
  auto fresh = findCore(p);
  ASSERT_TRUE(fresh.ok()) << fresh.error().text();
  EXPECT_EQ(readText(p.bin + "/mihomo"), carriedCore());
  EXPECT_EQ(fileMode(p.bin + "/mihomo"), 0755);
}

// writeText gets no mode here. The regular file at home/bin makes every mkdir of bin fail with
// ENOTDIR.
TEST_F(BundleTest, SearchPathIsLastAndInItsOwnOrder) {
  // bin cannot be created (a file is in the way): extraction fails, a core
  // on the search path is taken instead, and without one the failed
  // extraction is the error.
  writeText(home + "/bin", "not a directory");
  // mihomo-linux-amd64 is accepted only beside the executable; on the search path it is not a
  // candidate, so that case falls to the error.
  struct Case {
    std::vector<std::string> onPath;
    std::string want;  // empty: not found
  } cases[] = {
      {{"mihomo", "clash-meta", "clash"}, "mihomo"},
      {{"clash-meta", "clash"}, "clash-meta"},
      {{"clash"}, "clash"},
      {{"mihomo-linux-amd64"}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // A fresh PATH directory per case keeps cores from earlier cases out of the search.
    sys_.env["PATH"] = dir.path();
    for (const auto& name : c.onPath) makeExecutable(dir.file(name));
    auto got = findCore(p);
    if (c.want.empty()) {
      ASSERT_FALSE(got.ok());
      // When nothing is on the path, the failed extraction is returned with its mkdir path, its
      // errno text and ENOTDIR as the saved errno.
      EXPECT_EQ(got.error().text(),
                "释放内置 mihomo 核心失败: mkdir " + home + "/bin: Not a directory");
      EXPECT_EQ(got.error().sysErrno(), ENOTDIR);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(*got, dir.file(c.want));
    }
  }
}

// ---- gzip extraction ---------------------------------------------------------

TEST_F(BundleTest, GzipMembersExtractOrAreReportedWithoutLeavingAFile) {
  std::string data;
  // Over a megabyte of digits and commas, so the member spans many deflate blocks.
  for (int i = 0; i < 200000; ++i) data += std::to_string(i * 7919 % 1000003) + ",";
  std::string gz = gzipBytes(data);
  std::string second = gzipBytes("and a second member");
  std::string badCrc = gz;
  // A gzip trailer is CRC-32 then ISIZE, each four little-endian bytes. Counting from the end,
  // byte size-6 lies inside the CRC.
  badCrc[badCrc.size() - 6] ^= 0x55;  // in the CRC-32 of the trailer
  std::string badData = gz;
  // The 10-byte gzip header ends well before offset 40, so these bytes damage the deflate stream
  // itself.
  for (size_t i = 40; i < 60; ++i) badData[i] = '\xff';
  // The trailer's length field (little-endian, last four bytes) claims one
  // byte too many, or far more than deflate can give.
  std::string longer = gz;
  longer[longer.size() - 4] = static_cast<char>(longer[longer.size() - 4] + 1);
  std::string huge = gz;
  // The last byte is ISIZE's most significant byte, so 0x7f makes it claim at least 0x7f000000
  // bytes, about 2.1 GB.
  huge[huge.size() - 1] = '\x7f';
  // Past 8 MiB the pages are written to disk while decompression runs.
  std::string large;
  // Keeps appending the counter and a 1000-byte slice of data until the text passes 9 MiB, above
  // the 8 MiB threshold.
  for (int i = 0; large.size() < 9u * 1024 * 1024; ++i) large += std::to_string(i) + data.substr(i % 1000, 1000);
  std::string largeGz = gzipBytes(large);
  std::string largeBadCrc = largeGz;
  largeBadCrc[largeBadCrc.size() - 6] ^= 0x55;

  struct Case {
    std::string name;
    std::string input;
    std::string want;   // the content, or the error text (prefix)
    bool ok;
  } cases[] = {
      {"one member", gz, data, true},
      {"two members", gz + second, data + "and a second member", true},
      {"empty", "", "gzip: invalid header", false},
      {"not gzip", "plain text, no gzip header", "gzip: invalid header", false},
      {"checksum", badCrc, "gzip: invalid checksum", false},
      {"truncated", gz.substr(0, gz.size() - 10), "unexpected EOF", false},
      {"cut in the header", gz.substr(0, 5), "gzip: invalid header", false},
      {"trailing garbage", gz + "garbage", "gzip: invalid header", false},
      {"corrupt data", badData, "flate: corrupt input", false},
      {"length off by one", longer, "gzip: invalid checksum", false},
      {"implausible length", huge, "gzip: invalid checksum", false},
      {"large member", largeGz, large, true},
      {"large member, checksum", largeBadCrc, "gzip: invalid checksum", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string target = dir.file("out");
    // 0640 applies only to a newly created target.
    Error err = extractGzip(c.input, target, 0640);
    if (c.ok) {
      ASSERT_FALSE(err) << err.text();
      EXPECT_EQ(readText(target), c.want);
      EXPECT_EQ(fileMode(target), 0640);
      EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"out"});
    } else {
      ASSERT_TRUE(err);
      // Only a prefix is compared, because some messages go on with details.
      EXPECT_EQ(err.text().substr(0, c.want.size()), c.want) << err.text();
      EXPECT_TRUE(listDir(dir.path()).empty()) << "a failed extraction leaves nothing behind";
      // An existing target stays as it was.
      writeText(target, "previous", 0600);
      EXPECT_TRUE(extractGzip(c.input, target, 0644));
      EXPECT_EQ(readText(target), "previous");
      EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"out"});
    }
  }
}

TEST_F(BundleTest, ExtractionKeepsAnExistingFilesModeAndReportsMissingMembers) {
  std::string target = tmp_.file("kept");
  writeText(target, "old", 0600);
  // The existing file's mode 0600 wins over the requested 0755; only the content is replaced.
  ASSERT_FALSE(extractGzip(gzipBytes("new"), target, 0755));
  EXPECT_EQ(readText(target), "new");
  EXPECT_EQ(fileMode(target), 0600);

  // A missing embedded member is reported like a failed open, and no target is created.
  Error err = extractEmbeddedGzip("bundle/none.gz", tmp_.file("x"), 0644);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "open bundle/none.gz: No such file or directory");
  EXPECT_FALSE(fileExists(tmp_.file("x")));

  err = extractGzip(gzipBytes("x"), tmp_.file("no/such/dir/x"), 0644);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "open " + tmp_.file("no/such/dir/x") + ": No such file or directory");
}

// ---- geodata -----------------------------------------------------------------

TEST_F(BundleTest, CarriedGeodataIsExtractedOnceAndNeverReplaced) {
  // Each data file is extracted with mode 0644.
  ASSERT_FALSE(ensureBundledData(home));
  for (const char* name : core::kDataFiles) {
    SCOPED_TRACE(name);
    std::string target = home + "/" + name;
    EXPECT_EQ(fileMode(target), 0644);
    EXPECT_EQ(readText(target), gunzip(*embeddedFile("bundle/" + std::string(name) + ".gz")));
  }
  // A damaged file is left alone, content and mode alike; only the deleted ASN.mmdb is written
  // again.
  writeText(home + "/GEOIP.dat", "damaged", 0600);
  ASSERT_EQ(::unlink((home + "/ASN.mmdb").c_str()), 0);
  ASSERT_FALSE(ensureBundledData(home));
  EXPECT_EQ(readText(home + "/GEOIP.dat"), "damaged");
  EXPECT_EQ(fileMode(home + "/GEOIP.dat"), 0600);
  EXPECT_EQ(readText(home + "/ASN.mmdb"), gunzip(*embeddedFile("bundle/ASN.mmdb.gz")));
}

// Missing parents are created, and the final directory gets mode 0755.
TEST_F(BundleTest, GeodataDirectoryIsCreatedWithItsParents) {
  std::string dir = tmp_.file("deep/er/home");
  ASSERT_FALSE(ensureBundledData(dir));
  EXPECT_EQ(fileMode(dir), 0755);
  EXPECT_EQ(fileMode(dir + "/GEOSITE.dat"), 0644);
}

TEST_F(BundleTest, FailedGeodataExtractionNamesTheFile) {
  // Nothing can be created in /proc, not even by root.
  Error err = ensureBundledData("/proc/self");
  ASSERT_TRUE(err);
  // Calling rfind at position 0 is a prefix check: the message must name the file before giving
  // the open error.
  EXPECT_EQ(err.text().rfind("缺少地理数据库 GEOIP.metadb，请使用完整单文件版或目录包: open /proc/self/GEOIP.metadb: ", 0), 0u)
      << err.text();
}

class SourceFolderTest : public BundleTest {
 protected:
  // A data folder beside the executable, where each file holds "source <name>" with mode 0600.
  SourceFolderTest() {
    source = exeDir + "/data";
    EXPECT_FALSE(mkdirAll(source, 0755));
    for (const char* name : core::kDataFiles) writeText(source + "/" + name, std::string("source ") + name, 0600);
  }
  std::string source;
};

TEST_F(SourceFolderTest, FolderBesideTheExecutableIsCopiedFrom) {
  auto found = bundledDataDir();
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, source);
  ASSERT_FALSE(ensureBundledData(home));
  for (const char* name : core::kDataFiles) {
    EXPECT_EQ(readText(home + "/" + name), std::string("source ") + name);
    // Newly copied files get 0644 whatever the source's mode.
    EXPECT_EQ(fileMode(home + "/" + name), 0644);
  }
}

TEST_F(SourceFolderTest, CopiesByTimeAndSize) {
  const time_t t = 1'700'000'000;
  struct Case {
    std::string name;
    std::string target;     // the present target's content
    time_t sourceTime, targetTime;
    bool copied;
  } cases[] = {
      {"other size", "short", t, t + 100, true},
      {"same size, newer source", "source GEOIP.metadX", t + 1, t, true},
      {"same size, same time", "source GEOIP.metadX", t, t, false},
      {"same size, older source", "source GEOIP.metadX", t - 1, t, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string from = source + "/GEOIP.metadb";
    std::string to = home + "/GEOIP.metadb";
    // The times are set after writing, because writing would otherwise reset the target's mtime.
    writeText(to, c.target, 0600);
    setMtime(from, c.sourceTime);
    setMtime(to, c.targetTime);
    // A copy is skipped only when the sizes match and the source is not newer. In "other size",
    // the newer target is still overwritten.
    EXPECT_EQ(shouldSkipCopy(from, to), !c.copied);
    ASSERT_FALSE(ensureBundledData(home));
    EXPECT_EQ(readText(to), c.copied ? "source GEOIP.metadb" : c.target);
    EXPECT_EQ(fileMode(to), 0600) << "an existing target keeps its mode";
  }
}

TEST_F(SourceFolderTest, MissingSourceFileIsReportedUnchanged) {
  // Copying stops at the first missing source: earlier files exist, later ones are not made, and
  // the open error is returned as is.
  ASSERT_EQ(::unlink((source + "/GEOSITE.dat").c_str()), 0);
  Error err = ensureBundledData(home);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "open " + source + "/GEOSITE.dat: No such file or directory");
  EXPECT_TRUE(fileExists(home + "/GEOIP.dat")) << "the files before it were copied";
  EXPECT_FALSE(fileExists(home + "/ASN.mmdb"));
}

TEST_F(BundleTest, DataFolderIsRecognisedByAPlainGeoipFile) {
  EXPECT_FALSE(bundledDataDir());
  // A directory named GEOIP.metadb does not mark a data folder; a regular file does.
  ASSERT_FALSE(mkdirAll(exeDir + "/data/GEOIP.metadb", 0755));  // a directory: not it
  EXPECT_FALSE(bundledDataDir());

  ASSERT_FALSE(mkdirAll(tmp_.file("cwd/data"), 0755));
  writeText(tmp_.file("cwd/data/GEOIP.metadb"), "x");
  ScopedCwd cwd(tmp_.file("cwd"));
  auto found = bundledDataDir();
  ASSERT_TRUE(found);
  // A folder found through the working directory is reported as the relative path "data".
  EXPECT_EQ(*found, "data");
}

TEST_F(BundleTest, ShouldSkipCopyNeedsBothFiles) {
  writeText(tmp_.file("a"), "same");
  // A missing file on either side means copy. A file compared with itself has the same size and
  // time, so it is skipped.
  EXPECT_FALSE(shouldSkipCopy(tmp_.file("a"), tmp_.file("missing")));
  EXPECT_FALSE(shouldSkipCopy(tmp_.file("missing"), tmp_.file("a")));
  EXPECT_TRUE(shouldSkipCopy(tmp_.file("a"), tmp_.file("a")));
}

TEST_F(BundleTest, CopyFileModesAndErrors) {
  // About 600 KB ending in a marker, so a copy that drops the tail would fail the comparison.
  writeText(tmp_.file("src"), std::string(600000, 'x') + "end");
  ASSERT_FALSE(copyFile(tmp_.file("src"), tmp_.file("new"), 0644));
  EXPECT_EQ(readText(tmp_.file("new")), readText(tmp_.file("src")));
  EXPECT_EQ(fileMode(tmp_.file("new")), 0644);

  writeText(tmp_.file("old"), "old", 0600);
  ASSERT_FALSE(copyFile(tmp_.file("src"), tmp_.file("old"), 0644));
  EXPECT_EQ(readText(tmp_.file("old")), readText(tmp_.file("src")));
  // Copying over an existing file keeps its mode 0600; a failed copy from a missing source creates
  // no target.
  EXPECT_EQ(fileMode(tmp_.file("old")), 0600);

  Error err = copyFile(tmp_.file("missing"), tmp_.file("t"), 0644);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "open " + tmp_.file("missing") + ": No such file or directory");
  EXPECT_FALSE(fileExists(tmp_.file("t")));
}

// ---- console files -----------------------------------------------------------

TEST_F(BundleTest, ConsoleFilesAreRewrittenEveryTime) {
  // The ui folder is made with mode 0755, and each console file is written from its embedded copy
  // with mode 0644.
  ASSERT_FALSE(ensureBundledUI(p.ui));
  EXPECT_EQ(fileMode(p.ui), 0755);
  EXPECT_EQ(listDir(p.ui), (std::vector<std::string>{"app.js", "index.html", "style.css"}));
  for (const char* name : {"index.html", "app.js", "style.css"}) {
    EXPECT_EQ(readText(p.ui + "/" + name), *embeddedFile("ui/" + std::string(name)));
    EXPECT_EQ(fileMode(p.ui + "/" + name), 0644);
  }
  // Unlike geodata, console files are overwritten on every call: the edited app.js is restored but
  // keeps its mode 0600, and the deleted style.css comes back.
  writeText(p.ui + "/app.js", "edited", 0600);
  ASSERT_EQ(::unlink((p.ui + "/style.css").c_str()), 0);
  ASSERT_FALSE(ensureBundledUI(p.ui));
  EXPECT_EQ(readText(p.ui + "/app.js"), *embeddedFile("ui/app.js"));
  EXPECT_EQ(fileMode(p.ui + "/app.js"), 0600);
  EXPECT_EQ(readText(p.ui + "/style.css"), *embeddedFile("ui/style.css"));
}

TEST_F(BundleTest, ConsoleDirectoryThatCannotBeMadeIsReported) {
  writeText(tmp_.file("file"), "x");
  // A regular file in the way of the parent folder makes the creation fail with "Not a directory"
  // in the message.
  Error err = ensureBundledUI(tmp_.file("file/ui"));
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("Not a directory"), std::string::npos) << err.text();
}

}  // namespace
}  // namespace tarvelnost
