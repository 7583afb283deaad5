/*
 * Checks that preparing runtime files writes the web console, the core's data files and an
 * owner-only patched copy of the stored subscription. A fake system seam places the data directory
 * and the executable inside a temp directory, and the paths are resolved from that environment.
 * The failure cases show the order of the work: the console is written before the subscription is
 * read. They also show that a failed run leaves the previous runtime profile untouched.
 */
#include "app/runtime_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "config/config.h"
#include "core/bundle.h"
#include "core/peer.h"
#include "profile/runtime_profile.h"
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


// A data directory with a stored subscription and a default configuration.
class RuntimeFilesTest : public ::testing::Test {
 protected:
  // Members initialise in declaration order (tmp_, sys_, scoped_), so the seam exists before it is
  // installed. HOME, TARVELNOST_HOME and the executable must be set before resolvePaths reads
  // them.
  RuntimeFilesTest() : scoped_(sys_) {
    sys_.env["HOME"] = tmp_.path();
    sys_.env["TARVELNOST_HOME"] = tmp_.file("home");
    sys_.exe = tmp_.file("app/tarvelnost-cli");  // nothing beside it
    auto resolved = resolvePaths();
    EXPECT_TRUE(resolved.ok());
    p = *resolved;
    applyConfigDefaults(cfg);
    cfg.MixedPort = 17890;
  }

  void storeProfile(const std::string& yaml) {
    // writeEncryptedFile returns an error value that is false on success.
    ASSERT_FALSE(writeEncryptedFile(p.profileEnc, yaml, "profile"));
  }

  TempDir tmp_;
  ExeSystem sys_;
  ScopedSystem scoped_;
  config cfg;
  paths p;
};

constexpr char kProfile[] =
    "mixed-port: 1234\n"
    "secret: from-the-subscription\n"
    "proxies:\n"
    "  - {name: a, type: ss, server: a.example, port: 1}\n"
    "proxy-groups:\n"
    "  - {name: 节点选择, type: select, proxies: [a]}\n";

TEST_F(RuntimeFilesTest, WritesConsoleGeodataAndThePatchedProfile) {
  storeProfile(kProfile);
  commandContext ctx(cfg, p);
  // Both tun settings run against one fixture. The expected file is patchProfileForRuntime applied
  // to the same settings, so the test does not restate the patch itself.
  for (bool tun : {false, true}) {
    SCOPED_TRACE(tun);
    Error err = prepareRuntimeFiles(ctx, tun);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(fileMode(p.runtimeProfile), 0600);
    auto want = patchProfileForRuntime(ctx.runtimeSettings(), kProfile, tun);
    ASSERT_TRUE(want.ok());
    EXPECT_EQ(readText(p.runtimeProfile), *want);
    for (const char* name : core::kDataFiles) EXPECT_EQ(fileMode(p.home + "/" + name), 0644) << name;
    EXPECT_EQ(readText(p.ui + "/index.html"), *embeddedFile("ui/index.html"));
  }
}

TEST_F(RuntimeFilesTest, ExistingRuntimeProfileBecomesOwnerOnly) {
  storeProfile(kProfile);
  writeText(p.runtimeProfile, "old", 0644);
  commandContext ctx(cfg, p);
  ASSERT_FALSE(prepareRuntimeFiles(ctx, false));
  EXPECT_EQ(fileMode(p.runtimeProfile), 0600);
}

// A symlink at the runtime profile path is replaced by a regular 0600 file and is not followed.
// Its target keeps its content and its 0644 mode.
TEST_F(RuntimeFilesTest, LinkAtTheRuntimeProfileRedirectsNothing) {
  storeProfile(kProfile);
  const std::string victim = tmp_.file("victim");
  writeText(victim, "someone else's file", 0644);
  ASSERT_EQ(::symlink(victim.c_str(), p.runtimeProfile.c_str()), 0);
  commandContext ctx(cfg, p);
  ASSERT_FALSE(prepareRuntimeFiles(ctx, false));
  EXPECT_EQ(readText(victim), "someone else's file");
  EXPECT_EQ(fileMode(victim), 0644);
  struct stat st;
  ASSERT_EQ(::lstat(p.runtimeProfile.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link itself is replaced";
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(RuntimeFilesTest, FailuresLeaveThePreviousRuntimeProfile) {
  writeText(p.runtimeProfile, "previous", 0600);
  commandContext ctx(cfg, p);

  // No stored subscription.
  Error err = prepareRuntimeFiles(ctx, false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "读取订阅配置失败: open " + p.profileEnc + ": No such file or directory");
  // The console files exist although reading the subscription failed, which shows the console is
  // written first.
  EXPECT_TRUE(fileExists(p.ui + "/app.js")) << "the console comes first";

  // A subscription that is not YAML.
  storeProfile("proxies: [unclosed");
  err = prepareRuntimeFiles(ctx, false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().rfind("解析订阅配置失败: ", 0), 0u) << err.text();

  // A subscription sealed for another machine.
  sys_.host = "another-host";
  err = prepareRuntimeFiles(ctx, false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().rfind("读取订阅配置失败: ", 0), 0u) << err.text();
  sys_.host = "test-host";

  // The console directory cannot be made: reported as it is, first.
  storeProfile(kProfile);
  // The console's files and directory are removed and a regular file takes their place, so
  // creating the directory fails with ENOTDIR.
  for (const char* n : {"index.html", "app.js", "style.css"}) ::unlink((p.ui + "/" + n).c_str());
  ::rmdir(p.ui.c_str());
  writeText(p.ui, "a file in the way");
  err = prepareRuntimeFiles(ctx, false);
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("Not a directory"), std::string::npos) << err.text();

  // After all four failures the runtime profile still holds "previous".
  EXPECT_EQ(readText(p.runtimeProfile), "previous");
}

}  // namespace
}  // namespace tarvelnost
