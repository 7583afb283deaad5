// The unit text, the quoting rules and the privileged scripts, checked as
// text and, for the shell, by a real sh.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "system/service.h"
#include "tests/support/testing.h"
#include "util/fs.h"

namespace tarvelnost {
namespace {

using testing::RunResult;
using testing::TempDir;
using testing::writeText;

TEST(QuoteSystemdValue, EscapesAsSystemdReadsIt) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "\"\""},
      {"/home/ann", "\"/home/ann\""},
      {"with space", "\"with space\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\b", "\"a\\\\b\""},
      // Backslashes are doubled before quotes are escaped: \" becomes \\\".
      {"\\\"", "\"\\\\\\\"\""},
      {"$HOME and 'single'", "\"$HOME and 'single'\""},
      // A line break would end the unit line; systemd reads C escapes.
      {"a\nb\rc", "\"a\\nb\\rc\""},
      {"tab\there", "\"tab\there\""},
      {"bell\x07", "\"bell\\x07\""},
      // Specifiers (%h, %u...) are expanded by systemd unless doubled.
      {"100%h", "\"100%%h\""},
      {"节点", "\"节点\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteSystemdValue(c.in), c.out) << c.in;
  EXPECT_EQ(quoteSystemdEnv("HOME", "/home/a \"b\""), "\"HOME=/home/a \\\"b\\\"\"");
}

constexpr char kOrdinaryUnit[] =
    "[Unit]\n"
    "Description=Tarvelnost CLI proxy service\n"
    "After=network-online.target\n"
    "Wants=network-online.target\n"
    "\n"
    "[Service]\n"
    "Type=simple\n"
    "User=ann\n"
    "Environment=\"HOME=/home/ann\"\n"
    "Environment=\"TARVELNOST_HOME=/home/ann/.tarvelnost-cli\"\n"
    "ExecStart=\"/usr/local/bin/tarvelnost-cli\" service run\n"
    "Restart=on-failure\n"
    "RestartSec=3\n"
    "AmbientCapabilities=CAP_NET_ADMIN CAP_NET_BIND_SERVICE\n"
    "CapabilityBoundingSet=CAP_NET_ADMIN CAP_NET_BIND_SERVICE\n"
    "NoNewPrivileges=false\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

TEST(ServiceUnit, OrdinaryValuesByteForByte) {
  EXPECT_EQ(serviceUnit(kGlobalCommand, "ann", "/home/ann", "/home/ann/.tarvelnost-cli"),
            kOrdinaryUnit);
}

TEST(ServiceUnit, AwkwardValuesStayInsideTheirLines) {
  const std::string home = "/home/a b/\"q\"/back\\slash/$USER/%h";
  const std::string data = "/data\nExecStartPre=+/bin/sh -c evil";
  std::string unit = serviceUnit(kGlobalCommand, "ann%i", home, data);
  EXPECT_NE(unit.find("User=ann%%i\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("Environment=\"HOME=/home/a b/\\\"q\\\"/back\\\\slash/$USER/%%h\"\n"),
            std::string::npos)
      << unit;
  EXPECT_NE(unit.find("Environment=\"TARVELNOST_HOME=/data\\nExecStartPre=+/bin/sh -c evil\"\n"),
            std::string::npos)
      << unit;
  // The template's lines, and no others: nothing was injected.
  size_t lines = 0;
  for (char c : unit) lines += c == '\n';
  EXPECT_EQ(lines, 19u);
  EXPECT_EQ(unit.find("\nExecStartPre"), std::string::npos);
}

// systemd's own parser accepts the quoted values without a warning (an
// unexpanded specifier or a bad escape would be reported and the line
// dropped).
TEST(ServiceUnit, SystemdParsesAwkwardValuesWithoutComplaint) {
  if (!fileExists("/usr/bin/systemd-analyze")) GTEST_SKIP() << "no systemd-analyze";
  TempDir dir;
  const std::string unitPath = dir.file("tarvelnost-cli.service");
  const std::string awkward[] = {"/home/a b", "/q\"u\"o\"te",  "/back\\slash\\", "/$HOME/${X}",
                                 "/%h/%Z%",   "/line\nfeed\r", "/it's",          "/节点"};
  for (const std::string& value : awkward) {
    writeText(unitPath, serviceUnit("/bin/true", "root", value, value + "/data"));
    RunResult r = testing::runProgram({"/usr/bin/systemd-analyze", "verify", unitPath});
    EXPECT_EQ(r.status, 0) << value;
    EXPECT_EQ(r.err, "") << value;
  }
}

TEST(Scripts, InstallScriptAsWritten) {
  TempDir dir;
  testing::writeText(dir.file("cli"), "x", 0755);
  const std::string unitFile = "/tmp/tarvelnost-cli-42.service";
  EXPECT_EQ(installScript(dir.file("cli"), kGlobalCommand, unitFile),
            "install -d -m 755 /usr/local/bin && install -m 755 '" + dir.file("cli") +
                "' '/usr/local/bin/tarvelnost-cli' && cp '/tmp/tarvelnost-cli-42.service' "
                "/etc/systemd/system/tarvelnost-cli.service && systemctl daemon-reload && "
                "systemctl enable tarvelnost-cli.service && systemctl restart "
                "tarvelnost-cli.service");
  EXPECT_EQ(
      installScript("/tmp/it's here/cli", kGlobalCommand, unitFile)
          .rfind("install -d -m 755 /usr/local/bin && install -m 755 '/tmp/it'\"'\"'s here/cli' ",
                 0),
      0u);
}

TEST(Scripts, CopyLeftOutWhenTheExecutableIsTheGlobalCommand) {
  TempDir dir;
  testing::writeText(dir.file("global"), "x", 0755);
  ASSERT_EQ(::link(dir.file("global").c_str(), dir.file("hardlink").c_str()), 0);
  const std::string rest =
      "cp '/tmp/u.service' /etc/systemd/system/tarvelnost-cli.service && systemctl "
      "daemon-reload && systemctl enable tarvelnost-cli.service && systemctl restart "
      "tarvelnost-cli.service";
  const std::string mkdir = "install -d -m 755 " + dir.path() + " && ";
  // Same path, and another name of the same file: no copy onto itself.
  for (const char* self : {"global", "hardlink"}) {
    EXPECT_EQ(installScript(dir.file(self), dir.file("global"), "/tmp/u.service"), mkdir + rest);
  }
  // A file with equal content is still another file: it is copied.
  testing::writeText(dir.file("other"), "x", 0755);
  EXPECT_NE(installScript(dir.file("other"), dir.file("global"), "/tmp/u.service")
                .find("install -m 755 '" + dir.file("other") + "'"),
            std::string::npos);
}

TEST(Scripts, UninstallScriptAsWritten) {
  EXPECT_EQ(uninstallScript(),
            "systemctl disable --now tarvelnost-cli.service >/dev/null 2>&1 || true; "
            "rm -f /etc/systemd/system/tarvelnost-cli.service; "
            "rm -f '/usr/local/bin/tarvelnost-cli'; systemctl daemon-reload");
}

}  // namespace
}  // namespace tarvelnost
