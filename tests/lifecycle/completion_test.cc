// The completion scripts in the real shells: each is loaded into bash, zsh
// and fish, which are asked for the completions of a few command lines;
// node and group names come from the stand-in core through the program.
#include <fstream>

#include "tests/lifecycle/core_fixture.h"

namespace tarvelnost::testing {
namespace {

// One line typed so far (the last word is the one being completed) and
// what the shell should offer for it, in the shell's order.
struct Ask {
  std::vector<std::string> words;
  std::string offered;  // one completion per line
};

// bash: the completion function is called as readline would call it.
const char kBashDriver[] = R"(source "$1"; shift
ask() { COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMPREPLY=(); _tarvelnost_cli
        ((${#COMPREPLY[@]})) && printf '%s\n' "${COMPREPLY[@]}"; true; }
ask "$@"
)";

// zsh: compadd only exists inside a completion widget, so a function of the
// same name collects what the script offers and filters it by the prefix
// as compadd does.
const char kZshDriver[] = R"(source "$1"; shift
compadd() {
  local -a found
  while (( $# )); do
    case $1 in
      -a) shift; found+=(${(P)1}) ;;
      -d|-X|-J|-V) shift ;;
      --) shift; found+=("$@"); break ;;
      -*) ;;
      *) found+=("$1") ;;
    esac
    shift
  done
  local c; for c in $found; do [[ $c == ${PREFIX}* ]] && print -r -- $c; done; true
}
words=("$@"); CURRENT=$#; PREFIX=${words[CURRENT]}
_tarvelnost-cli; true
)";

// fish: complete -C completes a whole command line; descriptions dropped.
const char kFishDriver[] = R"(source $argv[1]
complete -C (string join ' ' -- $argv[2..-1]) | string replace -r '\t.*' ''; true
)";

class CompletionTest : public CoreTest {
 protected:
  // Writes the script for `shell` as the program prints it.
  std::string script(const std::string& shell) {
    RunResult r = cli({"completion", shell});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string path = dir_.file("completion." + shell);
    writeText(path, r.out);
    return path;
  }
  RunResult ask(const std::string& shell, const std::vector<std::string>& words) {
    std::string bin = builtPath("tarvelnost-cli");
    RunOptions o;
    o.env = {{"TARVELNOST_HOME", home()},
             {"TARVELNOST_CORE", corePath()},
             {"TARVELNOST_API", std::nullopt},
             {"LC_ALL", "C.UTF-8"},
             {"PATH", bin.substr(0, bin.rfind('/')) + ":/usr/bin:/bin"}};
    std::vector<std::string> argv;
    if (shell == "bash") argv = {"/bin/bash", "--norc", "-c", kBashDriver, "bash"};
    if (shell == "zsh") argv = {"/usr/bin/zsh", "-f", "-c", kZshDriver, "zsh"};
    if (shell == "fish") argv = {"/usr/bin/fish", "--no-config", "-c", kFishDriver};
    argv.push_back(scripts_[shell]);
    if (shell == "fish") {
      // The line as typed: a trailing empty word is a trailing space.
      std::string line;
      for (const std::string& w : words) line += (line.empty() ? "" : " ") + w;
      argv.push_back(line);
    } else {
      argv.insert(argv.end(), words.begin(), words.end());
    }
    return runProgram(argv, o);
  }
  void expectOffers(const std::string& shell, const std::vector<Ask>& asks) {
    for (const Ask& a : asks) {
      RunResult r = ask(shell, a.words);
      std::string line;
      for (const std::string& w : a.words) line += w + "|";
      EXPECT_EQ(r.status, 0) << shell << " " << line << r.err;
      EXPECT_EQ(r.out, a.offered) << shell << " " << line << "\n" << r.err;
    }
  }
  void SetUp() override {
    CoreTest::SetUp();
    for (const char* shell : {"bash", "zsh", "fish"}) scripts_[shell] = script(shell);
  }
  std::map<std::string, std::string> scripts_;
};

const std::vector<Ask> kWithoutCore = {
    {{"tarvelnost-cli", "tu"}, "tun\n"},
    {{"tarvelnost-cli", "ser"}, "service\n"},
    {{"tarvelnost-cli", "tun", ""}, "on\noff\nstatus\ninstall\n"},
    {{"tarvelnost-cli", "service", "u"}, "uninstall\n"},
    {{"tarvelnost-cli", "api", ""}, "status\nrefresh\n"},
    {{"tarvelnost-cli", "completion", "f"}, "fish\n"},
    {{"tarvelnost-cli", "start", "--"}, "--core\n--tun\n--no-tun\n"},
    {{"tarvelnost-cli", "nodes", "--t"}, "--test\n--timeout\n"},
    {{"tarvelnost-cli", "proxy", "env", "--shell", "f"}, "fish\n"},
    // No core answers: no names and no error text.
    {{"tarvelnost-cli", "use", ""}, ""},
    {{"tarvelnost-cli", "nodes", "--group", ""}, ""},
};

TEST_F(CompletionTest, CommandsWordsAndOptionsInEveryShell) {
  // fish sorts what it offers and shows a trailing space as a new word.
  std::vector<Ask> fish = kWithoutCore;
  fish[2].offered = "install\noff\non\nstatus\n";
  fish[4].offered = "refresh\nstatus\n";
  fish[6].offered = "--core\n--no-tun\n--tun\n";
  expectOffers("bash", kWithoutCore);
  expectOffers("zsh", kWithoutCore);
  expectOffers("fish", fish);

  // The timer, the connections, the traffic and `proxy run`.
  const std::vector<Ask> later = {
      {{"tarvelnost-cli", "auto"}, "autoupdate\n"},
      {{"tarvelnost-cli", "autoupdate", "o"}, "on\noff\n"},
      {{"tarvelnost-cli", "autoupdate", "on", "--e"}, "--every\n"},
      {{"tarvelnost-cli", "connections", "c"}, "close\n"},
      {{"tarvelnost-cli", "connections", "close", "--a"}, "--all\n"},
      {{"tarvelnost-cli", "traffic", "--j"}, "--json\n"},
      {{"tarvelnost-cli", "proxy", "r"}, "run\n"},
  };
  std::vector<Ask> laterFish = later;
  laterFish[1].offered = "off\non\n";
  expectOffers("bash", later);
  expectOffers("zsh", later);
  expectOffers("fish", laterFish);
}

TEST_F(CompletionTest, NodeAndGroupNamesComeFromTheRunningCore) {
  startCore();
  const std::string groups = "节点选择\nProxy\n组 A/%\n";
  RunResult names = cli({"__names", "groups"});
  EXPECT_EQ(names.status, 0);
  EXPECT_EQ(names.out, groups);

  expectOffers("bash", {
      {{"tarvelnost-cli", "use", ""}, "香港\\ 01\n日本/东京\\ %41\n🇺🇸\\ 美国\n2\nDIRECT\n"},
      {{"tarvelnost-cli", "use", "日"}, "日本/东京\\ %41\n"},
      {{"tarvelnost-cli", "use", "--group", "Proxy", ""}, "🇺🇸\\ 美国\n香港\\ 01\n"},
      {{"tarvelnost-cli", "use", "--group", "'组 A/%'", ""}, "2\n香港\\ 01\n"},
      {{"tarvelnost-cli", "nodes", "--group", ""}, "节点选择\nProxy\n组\\ A/%\n"},
  });
  expectOffers("zsh", {
      {{"tarvelnost-cli", "use", ""}, "香港 01\n日本/东京 %41\n🇺🇸 美国\n2\nDIRECT\n"},
      {{"tarvelnost-cli", "use", "--group", "组\\ A/%", ""}, "2\n香港 01\n"},
      {{"tarvelnost-cli", "use", "--group", ""}, groups},
  });
  expectOffers("fish", {
      {{"tarvelnost-cli", "use", "香"}, "香港 01\n"},
      {{"tarvelnost-cli", "use", "--group", "Proxy", ""}, "香港 01\n🇺🇸 美国\n"},
      {{"tarvelnost-cli", "nodes", "--group", "组"}, "组 A/%\n"},
  });
}

// Names are words, never patterns: a node called "/*" is offered as itself
// (bash escapes it for its command line), not as the files it would match.
TEST_F(CompletionTest, NamesAreLiteralWordsNeverPatterns) {
  writeProfile(R"(mixed-port: 1
proxies:
  - {name: "/*", type: ss, server: a.example.invalid, port: 443, cipher: aes-128-gcm, password: p}
  - {name: "*", type: ss, server: b.example.invalid, port: 443, cipher: aes-128-gcm, password: p}
  - {name: "/b?n", type: ss, server: c.example.invalid, port: 443, cipher: aes-128-gcm, password: p}
proxy-groups:
  - {name: "节点选择", type: select, proxies: ["/*", "*", "/b?n"]}
rules:
  - MATCH,节点选择
)");
  startCore();
  expectOffers("bash", {
      {{"tarvelnost-cli", "use", ""}, "/\\*\n\\*\n/b\\?n\n"},
      {{"tarvelnost-cli", "use", "/"}, "/\\*\n/b\\?n\n"},
  });
  expectOffers("zsh", {{{"tarvelnost-cli", "use", "/"}, "/*\n/b?n\n"}});
  expectOffers("fish", {{{"tarvelnost-cli", "use", "/"}, "/*\n/b?n\n"}});
}

}  // namespace
}  // namespace tarvelnost::testing
