// The Linux platform layer: message boxes through a dialog tool (or standard error), child
// processes, folders and file copies.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstdio>

#include "message.h"
#include "platform.h"
#include "support.h"

using namespace ktest;

namespace {

// Sets environment variables for one test and puts them back afterwards.
class EnvScope {
 public:
  // The old value has to be saved before setenv replaces it.
  void set(const char* k, const std::string& v) {
    save(k);
    setenv(k, v.c_str(), 1);
  }
  void unset(const char* k) {
    save(k);
    unsetenv(k);
  }
  // A variable that did not exist before is unset again, not left behind as an empty one.
  ~EnvScope() {
    for (auto& [k, v] : saved_) v.first ? setenv(k.c_str(), v.second.c_str(), 1) : unsetenv(k.c_str());
  }

 private:
  // Only the first change of a variable is saved. One that is unset and then set in the same test,
  // as WAYLAND_DISPLAY is below, goes back to its value from before the test.
  void save(const char* k) {
    if (saved_.count(k)) return;
    const char* v = getenv(k);
    // The text is copied because a later setenv may invalidate the pointer from getenv, which is
    // null for a missing variable.
    saved_[k] = {v != nullptr, v ? v : ""};
  }
  std::map<std::string, std::pair<bool, std::string>> saved_;
};

// A dialog tool that records its arguments and answers with `code`, printing `out`.
void fakeDialog(const TempDir& t, const std::string& tool, int code, const std::string& out) {
  // The arguments are written one per line to "args", where the tests read them back. The text in
  // out is the shell printf's format, so a backslash and n in it come out as a newline.
  t.file("bin/" + tool,
         "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" + t.path() + "/args\"\nprintf '" + out +
             "'\nexit " + std::to_string(code) + "\n",
         true);
}

using kelmaro::kMbIconError;
using kelmaro::kMbIconInfo;
using kelmaro::kMbIconWarning;
constexpr unsigned kYesNoCancel = kelmaro::kMbYesNoCancel | kelmaro::kMbIconQuestion;
constexpr unsigned kYesNo = kelmaro::kMbYesNo | kelmaro::kMbIconQuestion;

}  // namespace

// Zenity exits with 1 for both No and the extra Cancel button, so the printed label "Annuler"
// tells them apart; kdialog has exit code 2 for Cancel. With a Yes/No box there is no Cancel to
// report, and every non-zero code in the table means No.
TEST(MessageBox, AnswersThroughZenityOrKdialog) {
  struct Case {
    const char* tool;
    unsigned style;
    int code;
    const char* out;
    int answer;
    const char* firstArg;
  } cases[] = {
      {"zenity", kMbIconError, 0, "", kelmaro::kIdOk, "--error"},
      {"zenity", kMbIconInfo, 0, "", kelmaro::kIdOk, "--info"},
      {"zenity", kMbIconWarning, 0, "", kelmaro::kIdOk, "--warning"},
      {"zenity", kYesNoCancel, 0, "", kelmaro::kIdYes, "--question"},
      {"zenity", kYesNoCancel, 1, "", kelmaro::kIdNo, "--question"},
      {"zenity", kYesNoCancel, 1, "Annuler\\n", kelmaro::kIdCancel, "--question"},
      {"zenity", kYesNoCancel, 5, "", kelmaro::kIdCancel, "--question"},
      {"zenity", kYesNo, 0, "", kelmaro::kIdYes, "--question"},
      {"zenity", kYesNo, 1, "", kelmaro::kIdNo, "--question"},
      {"zenity", kYesNo, 5, "Annuler\\n", kelmaro::kIdNo, "--question"},
      {"kdialog", kMbIconError, 0, "", kelmaro::kIdOk, "--title"},
      {"kdialog", kYesNoCancel, 0, "", kelmaro::kIdYes, "--title"},
      {"kdialog", kYesNoCancel, 1, "", kelmaro::kIdNo, "--title"},
      {"kdialog", kYesNoCancel, 2, "", kelmaro::kIdCancel, "--title"},
      {"kdialog", kYesNo, 1, "", kelmaro::kIdNo, "--title"},
      {"kdialog", kYesNo, 2, "", kelmaro::kIdNo, "--title"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " style " + std::to_string(c.style) + " exit " + std::to_string(c.code));
    TempDir t;
    fakeDialog(t, c.tool, c.code, c.out);
    EnvScope env;
    // The test's folder comes first, so its fake is found before an installed tool of the same
    // name.
    env.set("PATH", t.path() + "/bin:/usr/bin:/bin");
    env.set("DISPLAY", ":9");
    EXPECT_EQ(kelmaro::msgBox("Veux-tu <b>l'installer</b> & partir ?", c.style), c.answer);
    std::string args = readFile(t.path() + "/args");
    EXPECT_EQ(args.substr(0, args.find('\n')), c.firstArg);
    EXPECT_NE(args.find("KELMARO DUDOD\n"), std::string::npos) << args;  // the caption
    // The text must arrive unchanged, with its angle brackets and ampersand neither escaped nor
    // dropped.
    EXPECT_NE(args.find("Veux-tu <b>l'installer</b> & partir ?\n"), std::string::npos) << args;
  }
}

TEST(MessageBox, WithoutADisplayTheTextGoesToStandardError) {
  TempDir t;
  fakeDialog(t, "zenity", 0, "");
  EnvScope env;
  env.set("PATH", t.path() + "/bin:/usr/bin:/bin");
  // Both variables have to go, since either one is enough for a display to be assumed, as the last
  // check shows.
  env.unset("DISPLAY");
  env.unset("WAYLAND_DISPLAY");
  testing::internal::CaptureStderr();
  int answer = kelmaro::msgBox("Impossible de démarrer KELMARO DUDOD : raison", kMbIconError);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(answer, kelmaro::kIdNoDialog);
  EXPECT_EQ(err, "KELMARO DUDOD: Impossible de démarrer KELMARO DUDOD : raison\n");
  // The fake writes "args" whenever it runs, so a missing file shows that it was not started.
  EXPECT_NE(access((t.path() + "/args").c_str(), F_OK), 0);
  EXPECT_FALSE(kelmaro::platform::canShowMessageBox());
  env.set("WAYLAND_DISPLAY", "wayland-0");
  EXPECT_TRUE(kelmaro::platform::canShowMessageBox());
}

TEST(MessageBox, ADialogToolThatWillNotRunLeavesTheTextOnStandardError) {
  TempDir t;
  t.file("bin/zenity", "not a program", true);
  EnvScope env;
  // No system folders here, so a real dialog tool on the machine cannot be found and answer
  // instead.
  env.set("PATH", t.path() + "/bin");
  env.set("DISPLAY", ":9");
  testing::internal::CaptureStderr();
  int answer = kelmaro::msgBox("L'installation a échoué :\nAccès refusé.", kYesNo);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(answer, kelmaro::kIdNoDialog);
  EXPECT_EQ(err, "KELMARO DUDOD: L'installation a échoué :\nAccès refusé.\n");
}

TEST(Processes, ArgumentsArriveWholeAndExitCodesComeBack) {
  TempDir t;
  std::string script = t.file("echo-args", "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done > \"$0.out\"\nexit 3\n", true);
  // The empty argument must survive as its own "[]", and quotes must arrive literally. A non-zero
  // exit comes back as the failure text "exit status 3".
  EXPECT_EQ(kelmaro::platform::runProcess(script, {"a b", "", "l'apostrophe", "\"q\"", "é"}, true), "exit status 3");
  EXPECT_EQ(readFile(script + ".out"), "[a b][][l'apostrophe][\"q\"][é]");

  kelmaro::Failure missing = kelmaro::platform::runProcess(t.path() + "/missing", {}, true);
  ASSERT_TRUE(missing);
  EXPECT_NE(missing->find("missing"), std::string::npos);
  // A program that cannot be started must not look like one that ran and failed, so the text names
  // the path and has no exit status.
  EXPECT_EQ(missing->find("exit status"), std::string::npos);

  // A hidden child gets no inherited standard streams.
  std::string probe = t.file("probe", "#!/bin/sh\nt=$(readlink /proc/$$/fd/1); printf '%s\\n' \"$t\" > \"$0.out\"\n", true);
  EXPECT_EQ(kelmaro::platform::runProcess(probe, {}, true), std::nullopt);
  EXPECT_EQ(readFile(probe + ".out"), "/dev/null\n");
}

TEST(Processes, ChildrenDoNotInheritTheListeningSocket) {
  TempDir t;
  std::string script = t.file("fds", "#!/bin/sh\nls /proc/$$/fd > \"$0.out\"\n", true);
  int fd = connectLoopback(freePort());  // any open descriptor beyond the three standard ones
  // A descriptor made by dup does not have the close-on-exec flag, so it would reach the child
  // unless the launcher keeps it out.
  int extra = dup(2);
  kelmaro::platform::runProcess(script, {}, false);
  std::string fds = readFile(script + ".out");
  EXPECT_EQ(fds.find(std::to_string(extra) + "\n"), std::string::npos) << fds;
  close(extra);
  if (fd >= 0) close(fd);
}

TEST(Folders, DataDesktopAndExecutable) {
  TempDir t;
  EnvScope env;
  env.set("HOME", t.path());
  // With both XDG variables unset, the folders fall back to their defaults under HOME, which is
  // the temporary folder.
  env.unset("XDG_DATA_HOME");
  env.unset("XDG_CONFIG_HOME");
  EXPECT_EQ(kelmaro::platform::localDataDir(), t.path() + "/.local/share");
  EXPECT_EQ(kelmaro::platform::desktopDir(), t.path() + "/Desktop");
  t.file(".config/user-dirs.dirs", "# comment\nXDG_DESKTOP_DIR=\"$HOME/Bureau\"\n");
  // The second call must see the file just written, with $HOME expanded, so the Desktop path
  // cannot be cached between calls.
  EXPECT_EQ(kelmaro::platform::desktopDir(), t.path() + "/Bureau");

  std::string self = kelmaro::platform::executablePath();
  // Ties the test to the name of its binary: renaming the launcher_tests target breaks this check.
  EXPECT_EQ(self.substr(self.rfind('/') + 1), "launcher_tests");
  char buf[4096];
  EXPECT_EQ(self, realpath("/proc/self/exe", buf));
}

TEST(Folders, CopyFileReplacesTheDestination) {
  TempDir t;
  std::string from = t.file("from.bin", std::string("abc\0def", 7) + std::string(200000, 'x'));
  // The old destination is longer than the source, 500000 bytes against 200007, so any tail left
  // behind would show in the comparison. The source also holds a zero byte, which a copy treating
  // it as text would stop at.
  std::string to = t.file("to.bin", std::string(500000, 'y'));
  EXPECT_EQ(kelmaro::platform::copyFile(from, to), std::nullopt);
  EXPECT_EQ(readFile(to), readFile(from));
  EXPECT_NE(kelmaro::platform::copyFile(t.path() + "/nope", to), std::nullopt);
  // The parent folder must already exist; copyFile does not create it.
  EXPECT_NE(kelmaro::platform::copyFile(from, t.path() + "/no/such/dir/x"), std::nullopt);
  EXPECT_EQ(kelmaro::platform::joinPath("/a", "b"), "/a/b");
  EXPECT_EQ(kelmaro::platform::joinPath("/a/", "b"), "/a/b");
}
