// Checks the Windows platform layer on a real Windows API (run under Wine by
// scripts/wine-smoke.sh): argument quoting through CreateProcessW and the child's own
// splitting, exit codes, environment, folders, file copies, exclusive port binding and, with
// --no-display, the message box that cannot be shown.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "install.h"
#include "msgbox.h"
#include "platform.h"
#include "server.h"
#include "window.h"

namespace p = kelmaro::platform;

namespace {

// Every failed check adds one; main turns a non-zero total into exit code 1.
int failures = 0;

// Prints the detail on success as well as failure, and returns either way, so one failed check
// does not stop the later ones.
void check(const char* what, bool ok, const std::string& detail = "") {
  std::printf("  %s %s%s%s\n", ok ? "ok  " : "FAIL", what, detail.empty() ? "" : ": ", detail.c_str());
  if (!ok) ++failures;
}

// The brackets keep argument boundaries and empty arguments visible: {"a b", ""} becomes "[a
// b][]", while {"a", "b"} becomes "[a][b]".
std::string join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& a : v) s += "[" + a + "]";
  return s;
}

// Makes a single read, so at most 4096 bytes come back. A file that cannot be opened gives an
// empty string, which then fails the caller's comparison. Binary mode keeps line ends untouched,
// so the text compares byte for byte.
std::string readAll(const std::string& path) {
  std::string got;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[4096];
    got.assign(buf, std::fread(buf, 1, sizeof buf, f));
    std::fclose(f);
  }
  return got;
}

// Where no box can be shown the answer is -1 and the text goes to standard error, here a file.
void checkMessageBoxWithoutDisplay(const std::string& dir) {
  const std::string errPath = p::joinPath(dir, "kelmaro-check-stderr.txt");
  HANDLE file = CreateFileA(errPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
  HANDLE saved = GetStdHandle(STD_ERROR_HANDLE);
  // The redirection covers only the call under test; the saved handle goes back before anything is
  // checked.
  SetStdHandle(STD_ERROR_HANDLE, file);
  const int answer = p::messageBox("Impossible de démarrer : raison", "KELMARO DUDOD", kelmaro::kMbIconError);
  SetStdHandle(STD_ERROR_HANDLE, saved);
  CloseHandle(file);
  check("message box without a display answers -1", answer == kelmaro::kIdNoDialog, std::to_string(answer));
  const std::string err = readAll(errPath);
  check("its text goes to standard error", err == "KELMARO DUDOD: Impossible de démarrer : raison\n", err);
  p::removeFile(errPath);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args = p::arguments(argc, argv);
  // The program starts itself again as the child below. This branch must come before any check, or
  // the child would run the whole suite and start children of its own.
  if (!args.empty() && args[0] == "--child") {
    // Writes what it received (after the output path) and answers with a known code.
    std::vector<std::string> rest(args.begin() + 2, args.end());
    p::writeFile(args[1], join(rest), false);
    return 7;
  }

  const std::string self = p::executablePath();
  const std::string name = "\\kelmaro_platform_check.exe";
  // The length is compared first because the subtraction is unsigned and would wrap for a path
  // shorter than the name.
  check("executable path", self.size() > name.size() && self.compare(self.size() - name.size(), name.size(), name) == 0, self);

  std::string dir = p::localDataDir();
  check("local data folder", !dir.empty(), dir);
  check("data folder", kelmaro::dataDir() == p::joinPath(dir, "KelmaroSound"), kelmaro::dataDir());
  const std::string selfDir = self.substr(0, self.rfind('\\'));
  const std::string resolvedDir = p::resolvePath(selfDir);
  check("folder path resolved",
        !resolvedDir.empty() && kelmaro::sameFolder(resolvedDir, selfDir, kelmaro::InstallHost::Kind::Windows), resolvedDir);
  check("missing path does not resolve", p::resolvePath(p::joinPath(dir, "kelmaro-missing")).empty());

  std::string out = p::joinPath(dir, "kelmaro-check-args.txt");
  // Each entry stresses a quoting rule: blanks, an empty argument, inner quotes, backslashes
  // before a quote, non-ASCII letters. "C:\my dir\" needs quotes for its blank, and its last
  // backslash must then be doubled or it would escape the closing quote.
  std::vector<std::string> tricky = {"plain", "two words", "", "say \"hi\"", "C:\\my dir\\", "a\\\\b\\\"c",
                                     "l'apostrophe", "Zoé Ünïcode", "--user-data-dir=C:\\Users\\Zoé Mar\\KelmaroSound\\Fenetre"};
  std::vector<std::string> childArgs = {"--child", out};
  childArgs.insert(childArgs.end(), tricky.begin(), tricky.end());
  for (bool hidden : {true, false}) {
    p::Process proc;
    kelmaro::Failure started = p::startProcess(self, childArgs, hidden, proc);
    check(hidden ? "start hidden" : "start visible", !started, started.value_or(""));
    // The child writes its file before returning 7, so the output is complete once the wait is
    // over.
    int code = p::waitProcess(proc);
    check("exit code comes back", code == 7, std::to_string(code));
    std::string read = p::joinPath(dir, "kelmaro-check-copy.txt");
    check("copy file", !p::copyFile(out, read));
    // Reading the copy rather than the original tests the arguments and the copied content
    // together.
    std::string got = readAll(read);
    check("arguments arrive whole", got == join(tricky), got);
    check("file size", p::fileSize(read) == static_cast<std::int64_t>(got.size()));
    p::removeFile(read);
  }
  p::removeFile(out);

  kelmaro::Failure missing = p::runProcess("kelmaro-no-such-program", {}, true);
  // An error that mentions an exit status would mean a program had run, so it does not count here.
  check("missing program is an error", missing && missing->find("exit status") == std::string::npos, missing.value_or(""));
  check("system error text", p::errorText(2).size() > 3, p::errorText(2));

  // Whoever starts this program must set KELMARO_CHECK to this non-ASCII value and leave
  // KELMARO_CHECK_UNSET undefined.
  check("environment", p::getEnv("KELMARO_CHECK") == "Zoé", p::getEnv("KELMARO_CHECK"));
  check("unset variable", p::getEnv("KELMARO_CHECK_UNSET").empty());

  // Port 0 lets the system pick a free port; the second attempt asks for that same number while
  // `a` still holds it.
  kelmaro::Bound a = kelmaro::listenLoopback(0);
  check("listen", a.listener != nullptr, a.failure.value_or(""));
  if (a.listener) {
    kelmaro::Bound b = kelmaro::listenLoopback(kelmaro::listenerPort(*a.listener));
    check("a held port cannot be taken twice", b.listener == nullptr && b.failure, b.failure.value_or(""));
  }

  if (!args.empty() && args[0] == "--no-display") checkMessageBoxWithoutDisplay(dir);

  std::printf("platform check: %s\n", failures ? "FAILED" : "passed");
  return failures ? 1 : 0;
}
