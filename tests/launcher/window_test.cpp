// Browser search over PATH, browser arguments, data folder and Windows command-line quoting.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include "cmdline.h"
#include "pathlist.h"
#include "support.h"
#include "window.h"

using namespace ktest;

namespace {

// A fake environment. An absent name gives an empty string, so the code under test cannot tell
// unset from empty. vars is captured by copy because callers pass temporaries.
kelmaro::EnvFn envOf(std::map<std::string, std::string> vars) {
  return [vars](const std::string& k) {
    auto it = vars.find(k);
    return it == vars.end() ? std::string() : it->second;
  };
}

// Splits a command line as the C runtime does (CommandLineToArgvW's rules for arguments).
std::vector<std::string> splitWindows(const std::string& line) {
  // Undoes what windowsCommandLine builds, so that tests can compare arguments after a round trip.
  // out[0] is the program and is present even for an empty line.
  std::vector<std::string> out;
  std::size_t i = 0;
  // The program name: quotes delimit, nothing is escaped.
  std::string prog;
  bool q = false;
  for (; i < line.size() && (q || (line[i] != ' ' && line[i] != '\t')); ++i) {
    if (line[i] == '"') q = !q;
    else prog += line[i];
  }
  out.push_back(prog);
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      // Backslashes are counted before they are emitted, because their meaning depends on what
      // follows: before a quote each pair yields one, elsewhere they stand for themselves.
      std::size_t bs = 0;
      while (i < line.size() && line[i] == '\\') ++bs, ++i;
      if (i < line.size() && line[i] == '"') {
        arg.append(bs / 2, '\\');
        // An odd one escapes the quote. Three backslashes and a quote give 3 / 2 = 1 backslash and
        // a literal quote.
        if (bs % 2) {
          arg += '"';
          ++i;
        } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';  // "" inside quotes
          i += 2;
        } else {
          // A bare quote switches the mode and adds no character, so "" standing alone becomes an
          // empty argument.
          quoted = !quoted;
          ++i;
        }
      } else {
        arg.append(bs, '\\');
        if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg += line[i++];
      }
    }
    out.push_back(arg);
  }
  return out;
}

}  // namespace

TEST(FindBrowser, WindowsCandidatesRootByRoot) {
  // The map behind envOf sorts LOCALAPPDATA first, so the expected order, x86 root first, has to
  // come from the function itself. It matters because firstFile takes the first hit.
  auto all = kelmaro::windowsBrowserCandidates(envOf({
      {"ProgramFiles(x86)", "C:\\Program Files (x86)"},
      {"ProgramFiles", "C:\\Program Files"},
      {"LOCALAPPDATA", "C:\\Users\\Zoé Mar\\AppData\\Local"},
  }));
  std::vector<std::string> want = {
      "C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe",
      "C:\\Program Files (x86)\\Google\\Chrome\\Application\\chrome.exe",
      "C:\\Program Files (x86)\\BraveSoftware\\Brave-Browser\\Application\\brave.exe",
      "C:\\Program Files\\Microsoft\\Edge\\Application\\msedge.exe",
      "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe",
      "C:\\Program Files\\BraveSoftware\\Brave-Browser\\Application\\brave.exe",
      "C:\\Users\\Zoé Mar\\AppData\\Local\\Microsoft\\Edge\\Application\\msedge.exe",
      "C:\\Users\\Zoé Mar\\AppData\\Local\\Google\\Chrome\\Application\\chrome.exe",
      "C:\\Users\\Zoé Mar\\AppData\\Local\\BraveSoftware\\Brave-Browser\\Application\\brave.exe",
  };
  EXPECT_EQ(all, want);
  // Unset and empty roots add nothing.
  auto some = kelmaro::windowsBrowserCandidates(envOf({{"ProgramFiles(x86)", ""}, {"LOCALAPPDATA", "L"}}));
  // ProgramFiles is unset and the x86 root empty, so one root of three remains and gives three
  // paths. An empty root let through would yield paths starting at \Microsoft.
  EXPECT_EQ(some, (std::vector<std::string>{"L\\Microsoft\\Edge\\Application\\msedge.exe",
                                            "L\\Google\\Chrome\\Application\\chrome.exe",
                                            "L\\BraveSoftware\\Brave-Browser\\Application\\brave.exe"}));
  EXPECT_TRUE(kelmaro::windowsBrowserCandidates(envOf({})).empty());
}

TEST(PathList, FoldersInOrderWithoutEmptyEntries) {
  // Entries are kept as written: repeated folders, blanks within a name and relative paths stay.
  // Leading, doubled and trailing separators add nothing.
  struct Case {
    std::string list;
    std::vector<std::string> folders;
  } cases[] = {
      {"", {}},
      {"/usr/bin", {"/usr/bin"}},
      {"/a:/b c:/a", {"/a", "/b c", "/a"}},
      {":/a::/b:", {"/a", "/b"}},
      {":::", {}},
      {"relative:/abs", {"relative", "/abs"}},
  };
  for (const Case& c : cases) EXPECT_EQ(kelmaro::splitPathList(c.list), c.folders) << c.list;
  EXPECT_EQ(kelmaro::splitPathList("C:\\a;;C:\\Program Files\\b", ';'),
            (std::vector<std::string>{"C:\\a", "C:\\Program Files\\b"}));
}

TEST(FindBrowser, LinuxCandidatesNameByNameOverPath) {
  auto c = kelmaro::posixBrowserCandidates(envOf({{"PATH", "/a::/b"}}));
  std::vector<std::string> want;
  // Names form the outer loop, the reverse of the Windows list: /a/chromium, /b/chromium, then
  // /a/chromium-browser, 6 x 2 = 12 paths. The empty entry in /a::/b adds none.
  for (const char* n : {"chromium", "chromium-browser", "google-chrome", "google-chrome-stable", "brave-browser", "microsoft-edge"})
    for (const char* d : {"/a", "/b"}) want.push_back(std::string(d) + "/" + n);
  EXPECT_EQ(c, want);
}

TEST(FindBrowser, FirstExistingFileSkippingFolders) {
  TempDir t;
  std::string x86 = t.dir("x86"), pf = t.dir("pf"), local = t.dir("local");
  // The environment is the same at each call; what changes between the checks below is which files
  // exist.
  auto candidates = [&] {
    return kelmaro::posixBrowserCandidates(envOf({{"PATH", x86 + ":" + pf + ":" + local}}));
  };
  EXPECT_EQ(kelmaro::firstFile(candidates()), "");

  // google-chrome ranks third by name and local is the last folder, yet it is found while nothing
  // ranked earlier exists.
  std::string userChrome = t.file("local/google-chrome", "#!/bin/sh\n", true);
  EXPECT_EQ(kelmaro::firstFile(candidates()), userChrome);

  // Chromium ranks first whatever its folder; a folder of that name does not count.
  t.dir("x86/chromium");
  EXPECT_EQ(kelmaro::firstFile(candidates()), userChrome);
  std::string chromium = t.file("pf/chromium", "#!/bin/sh\n", true);
  EXPECT_EQ(kelmaro::firstFile(candidates()), chromium);

  // The Windows list walked the same way: Edge under the first root wins over Chrome under the second.
  std::string edge = t.file("x86/msedge.exe"), chrome = t.file("pf/chrome.exe");
  // Neither .exe is marked executable, so being an existing file is enough for firstFile. The
  // missing path ahead of them is passed over.
  EXPECT_EQ(kelmaro::firstFile({t.path() + "/missing.exe", edge, chrome}), edge);
  EXPECT_EQ(kelmaro::firstFile({t.dir("folder.exe"), chrome}), chrome);
}

TEST(Window, TheBrowserOpensTheAddressAsAnAppOnTheLaunchersProfile) {
  const std::string url = "http://127.0.0.1:47832/";
  const std::string browser = "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe";
  // The second profile holds quotes, a blank and a final backslash: its argument needs outer
  // quotes, and the last backslash must be doubled or it would escape the closing one.
  struct Case {
    const char* what;
    std::string profile;
    bool noSandbox;
  } cases[] = {
      {"user name with a blank and an accent", "C:\\Users\\Zoé Mar\\AppData\\Local\\KelmaroSound\\Fenetre", false},
      {"quotes, and a backslash before the end", "C:\\Users\\l\"ami\" \\Local\\", false},
      {"Linux under root", "/root/.local/share/KelmaroSound/Fenetre", true},
  };
  // What the page relies on besides the address and the profile.
  const struct {
    const char* arg;
    const char* why;
  } needed[] = {
      {"--autoplay-policy=no-user-gesture-required", "the decks sound before any click"},
      {"--disable-background-timer-throttling", "the life signal keeps its pace in the background"},
      {"--disable-renderer-backgrounding", "the audio keeps its priority in the background"},
      {"--disable-backgrounding-occluded-windows", "a covered window still signals"},
      {"--no-first-run", "no welcome page over the console"},
  };
  // Counting by prefix also catches a second --app= with another value; the exact counts below
  // then check the value.
  auto count = [](const std::vector<std::string>& args, const std::string& prefix) {
    return std::count_if(args.begin(), args.end(), [&](const std::string& a) { return a.rfind(prefix, 0) == 0; });
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::string> args = kelmaro::browserArgs(url, c.profile, c.noSandbox);
    // One app window onto the address, on a profile of its own, each given once and whole.
    EXPECT_EQ(count(args, "--app="), 1);
    EXPECT_EQ(std::count(args.begin(), args.end(), "--app=" + url), 1);
    EXPECT_EQ(count(args, "--user-data-dir="), 1);
    EXPECT_EQ(std::count(args.begin(), args.end(), "--user-data-dir=" + c.profile), 1);
    EXPECT_EQ(count(args, "--no-sandbox"), c.noSandbox ? 1 : 0);
    for (const auto& n : needed) EXPECT_EQ(std::count(args.begin(), args.end(), n.arg), 1) << n.why;

    // On the Windows command line every argument comes back as it was, the profile included.
    const std::vector<std::string> back = splitWindows(kelmaro::windowsCommandLine(browser, args));
    ASSERT_EQ(back.size(), args.size() + 1);
    EXPECT_EQ(back[0], browser);
    EXPECT_EQ(std::vector<std::string>(back.begin() + 1, back.end()), args);
  }
}

TEST(Window, DataFolderFollowsXdg) {
  // The environment belongs to the whole process, and launcherEnv reads HOME from it, hence a
  // destructor that runs however the test ends. The values are copied because setenv may
  // invalidate what getenv returned.
  struct Restore {
    std::string xdg = getenv("XDG_DATA_HOME") ? getenv("XDG_DATA_HOME") : "";
    std::string home = getenv("HOME") ? getenv("HOME") : "";
    ~Restore() {
      xdg.empty() ? unsetenv("XDG_DATA_HOME") : setenv("XDG_DATA_HOME", xdg.c_str(), 1);
      setenv("HOME", home.c_str(), 1);
    }
  } restore;
  setenv("XDG_DATA_HOME", "/data/x y", 1);
  EXPECT_EQ(kelmaro::dataDir(), "/data/x y/KelmaroSound");
  unsetenv("XDG_DATA_HOME");
  setenv("HOME", "/home/zoé", 1);
  EXPECT_EQ(kelmaro::dataDir(), "/home/zoé/.local/share/KelmaroSound");
  // HOME is still /home/zoé from the step above, and a relative XDG_DATA_HOME is passed over in
  // favour of it.
  setenv("XDG_DATA_HOME", "relative/ignored", 1);
  EXPECT_EQ(kelmaro::dataDir(), "/home/zoé/.local/share/KelmaroSound");
  unsetenv("XDG_DATA_HOME");
  unsetenv("HOME");
  // With neither variable set, the bare folder name remains, relative to the working directory.
  EXPECT_EQ(kelmaro::dataDir(), "KelmaroSound");
}

TEST(Quoting, EachArgumentComesBackWhole) {
  struct Case {
    std::string arg, quoted;
  } cases[] = {
      {"plain", "plain"},
      {"--app=http://127.0.0.1:47831/", "--app=http://127.0.0.1:47831/"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"\"", "\"\\\"\""},
      {"C:\\dir\\", "C:\\dir\\"},
      {"C:\\my dir\\", "\"C:\\my dir\\\\\""},
      {"a\\\\b", "a\\\\b"},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"url.dll,FileProtocolHandler", "url.dll,FileProtocolHandler"},
      {"l'apostrophe", "l'apostrophe"},
      {"é à ü", "\"é à ü\""},
  };
  std::vector<std::string> all;
  for (const Case& c : cases) {
    EXPECT_EQ(kelmaro::quoteWindowsArg(c.arg), c.quoted) << c.arg;
    // The cases also share one command line, which checks the borders between arguments: an
    // unquoted empty one would vanish and shift the rest.
    all.push_back(c.arg);
  }
  auto back = splitWindows(kelmaro::windowsCommandLine("C:\\Program Files\\x.exe", all));
  ASSERT_EQ(back.size(), all.size() + 1);
  EXPECT_EQ(back[0], "C:\\Program Files\\x.exe");
  EXPECT_EQ(std::vector<std::string>(back.begin() + 1, back.end()), all);
  // A program name without blanks stays unquoted too.
  EXPECT_EQ(kelmaro::windowsCommandLine("rundll32", {"url.dll,FileProtocolHandler", "http://127.0.0.1:47831/"}),
            "rundll32 url.dll,FileProtocolHandler http://127.0.0.1:47831/");
}
