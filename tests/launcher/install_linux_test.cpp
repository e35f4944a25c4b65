// Install and removal on this machine for real, in a temporary home folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "install.h"
#include "message.h"

// Checks installing, reinstalling and removing on the real file system, inside a throwaway home
// folder. TempHome points the environment there, ScriptedHost answers the message boxes itself but
// hands file and process work to the system host, and the tests then look at the files left
// behind. The last test instead starts the built launcher as a separate process through
// runLauncher() and reads its standard error. Environment variables belong to the whole process,
// so a test creates its TempHome before it works out a path or calls the install step.
extern char** environ;

namespace fs = std::filesystem;
using kelmaro::Command;
using kelmaro::Failure;
using kelmaro::InstallHost;

namespace {

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// catches a missing file.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates the parent folders and replaces earlier contents. The temporary stream closes at the end
// of its statement, so the file is complete before the next step reads it.
void writeAll(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

bool isExecutable(const fs::path& p) { return access(p.c_str(), X_OK) == 0; }

// A temporary home with the variables the install step reads pointed into it; restored afterwards.
class TempHome {
 public:
  TempHome() {
    // mkdtemp() writes the final name into this array, so it cannot be a pointer to a literal.
    char tmpl[] = "/tmp/kelmaro-install-XXXXXX";
    root = mkdtemp(tmpl);
    // All three are cleared, so a value set on the test machine cannot lead the install step
    // outside the temporary folder.
    for (const char* v : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
      const char* old = std::getenv(v);
      // nullopt keeps "was not set" apart from "set to an empty text"; the destructor unsets the
      // first and restores the second.
      saved_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
      unsetenv(v);
    }
    setenv("HOME", root.c_str(), 1);
  }
  ~TempHome() {
    for (auto& [name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
    // With an error code, a failed cleanup is ignored instead of throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The real system with scripted message box answers and a chosen program path.
class ScriptedHost : public InstallHost {
 public:
  std::deque<int> answers;
  std::string exe;
  std::vector<std::string> boxes;

  Kind kind() const override { return real_.kind(); }
  // Keeps the text and drops the style; an exhausted answer list counts as OK.
  int msgBox(const std::string& text, unsigned) override {
    boxes.push_back(text);
    if (answers.empty()) return kelmaro::kIdOk;
    int a = answers.front();
    answers.pop_front();
    return a;
  }
  void printError(const std::string& line) override { real_.printError(line); }
  std::optional<std::string> executablePath() override { return exe; }
  std::optional<std::string> resolveLinks(const std::string& p) override { return real_.resolveLinks(p); }
  std::string localDataDir() override { return real_.localDataDir(); }
  std::string desktopDir() override { return real_.desktopDir(); }
  Failure makeDirs(const std::string& p) override { return real_.makeDirs(p); }
  Failure copyFile(const std::string& a, const std::string& b) override { return real_.copyFile(a, b); }
  Failure writeFile(const std::string& p, const std::string& b, bool x) override { return real_.writeFile(p, b, x); }
  std::optional<std::uint64_t> fileSize(const std::string& p) override { return real_.fileSize(p); }
  Failure removeFile(const std::string& p) override { return real_.removeFile(p); }
  Failure removeTree(const std::string& p) override { return real_.removeTree(p); }
  // Programs really are started, which is how the tests can see the installed copy run.
  Failure run(const Command& c, bool wait) override { return real_.run(c, wait); }

 private:
  InstallHost& real_ = kelmaro::systemHost();
};

// Polls 100 times with 50 ms between tries, so it gives up after about 5 seconds.
bool waitFor(const fs::path& p) {
  for (int i = 0; i < 100; ++i) {
    if (fs::exists(p)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

struct Layout {
  fs::path dataHome, desktop;
};

}  // namespace

// Takes one home through its whole life: install, install again, start from the installed copy,
// remove. Each stage works on the files the one before left, so the order matters.
TEST(InstallLinuxReal, InstallOverwriteRunInstalledAndRemove) {
  struct Case {
    std::string name;
    bool xdgData;     // XDG_DATA_HOME set
    bool userDirs;    // desktop folder named in user-dirs.dirs
  };
  for (const Case& c : std::vector<Case>{{"defaults", false, false}, {"xdg folders", true, true}}) {
    SCOPED_TRACE(c.name);
    TempHome home;
    // These are the places expected when neither the variable nor user-dirs.dirs names another
    // folder.
    Layout l{home.root / ".local/share", home.root / "Desktop"};
    if (c.xdgData) {
      l.dataHome = home.root / "données";
      setenv("XDG_DATA_HOME", l.dataHome.c_str(), 1);
    }
    if (c.userDirs) {
      l.desktop = home.root / "Bureau";
      // The comment line has to be skipped and $HOME replaced by the temporary home for the
      // desktop to come out as Bureau.
      writeAll(home.root / ".config/user-dirs.dirs", "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Bureau\"\n");
    }
    const fs::path dir = l.dataHome / "Programs/KELMARO DUDOD";
    const fs::path copy = dir / "KELMARO_SOUND";
    const fs::path icon = dir / "kelmaro.ico";
    const fs::path onDesktop = l.desktop / "kelmaro-dudod.desktop";
    const fs::path inMenu = l.dataHome / "applications/kelmaro-dudod.desktop";
    const fs::path profile = l.dataHome / "KelmaroSound/Fenetre/Default/Preferences";
    // User data lies in the same data folder as the program, but outside its install folder;
    // removal has to leave it alone.
    writeAll(profile, "{\"kept\":true}");

    // The downloaded program: a script that leaves a mark when the installed copy is started.
    const fs::path download = home.root / "Téléchargements/l'ami/KELMARO_SOUND";
    // $HOME is expanded when the script runs, so the mark lands in the temporary home only if the
    // copy was started with that environment.
    const std::string program = "#!/bin/sh\necho started > \"$HOME/started\"\n";
    writeAll(download, program);
    // A file written through a stream gets no execute bit, so the download is made runnable here.
    fs::permissions(download, fs::perms::owner_all);

    ScriptedHost host;
    host.exe = download.string();
    // Yes to the install question, then OK to the closing message. Answers are used up, so every
    // later stage sets its own list.
    host.answers = {kelmaro::kIdYes, kelmaro::kIdOk};
    EXPECT_TRUE(kelmaro::handleCommandLine({}, host));
    ASSERT_EQ(host.boxes.size(), 2u);
    // rfind() with position 0 matches only at the start, which makes it a prefix test.
    EXPECT_EQ(host.boxes[1].rfind("KELMARO DUDOD est installé !", 0), 0u) << host.boxes[1];
    EXPECT_EQ(readAll(copy), program);
    EXPECT_TRUE(isExecutable(copy));
    EXPECT_EQ(fs::file_size(icon), 361102u);
    EXPECT_EQ(readAll(icon), kelmaro::iconFileBytes());
    const std::string entry = kelmaro::desktopEntry(copy.string(), icon.string());
    EXPECT_EQ(readAll(onDesktop), entry);
    EXPECT_EQ(readAll(inMenu), entry);
    EXPECT_TRUE(isExecutable(onDesktop));
    // The copy is started without waiting for it, so its mark may appear after handleCommandLine()
    // has returned.
    EXPECT_TRUE(waitFor(home.root / "started")) << "the installed copy was not started";

    // Installing again replaces the copy and remakes both entries.
    const std::string newer = program + "# newer\n";
    writeAll(download, newer);
    // One entry is spoilt and the other deleted, so both overwriting and recreating are covered.
    writeAll(onDesktop, "stale");
    fs::remove(inMenu);
    host.answers = {kelmaro::kIdYes, kelmaro::kIdOk};
    EXPECT_TRUE(kelmaro::handleCommandLine({}, host));
    EXPECT_EQ(readAll(copy), newer);
    EXPECT_EQ(readAll(onDesktop), entry);
    EXPECT_EQ(readAll(inMenu), entry);

    // The installed copy runs without a question.
    host.exe = copy.string();
    // The texts of the earlier installs are still recorded and would make the check for no boxes
    // fail.
    host.boxes.clear();
    // False means the caller goes on to start normally, where an installation returned true.
    EXPECT_FALSE(kelmaro::handleCommandLine({}, host));
    EXPECT_TRUE(host.boxes.empty());

    // Removal takes exactly what was installed.
    writeAll(l.desktop / "set.txt", "mine");
    host.answers = {kelmaro::kIdYes, kelmaro::kIdOk};
    EXPECT_TRUE(kelmaro::handleCommandLine({"--uninstall"}, host));
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_FALSE(fs::exists(onDesktop));
    EXPECT_FALSE(fs::exists(inMenu));
    // Programs and applications are shared with other software, so only the entries inside them
    // may go.
    EXPECT_TRUE(fs::exists(l.dataHome / "Programs"));
    EXPECT_TRUE(fs::exists(l.desktop / "set.txt"));
    EXPECT_TRUE(fs::exists(l.dataHome / "applications"));
    EXPECT_EQ(readAll(profile), "{\"kept\":true}");
    EXPECT_EQ(host.boxes.back(), "KELMARO DUDOD a été désinstallé.");
  }
}

// HOME goes through the link dj while the program path names disque/dj, so the two texts differ
// although the folder is the same. Without resolving links, the installed copy would be asked to
// install itself again.
TEST(InstallLinuxReal, InstalledCopyUnderALinkedHomeAsksNothing) {
  TempHome home;
  const fs::path real = home.root / "disque/dj";
  fs::create_directories(real);
  fs::create_directory_symlink(real, home.root / "dj");
  setenv("HOME", (home.root / "dj").c_str(), 1);
  const fs::path dir = real / ".local/share/Programs/KELMARO DUDOD";
  writeAll(dir / "KELMARO_SOUND", "#!/bin/sh\n");

  ScriptedHost host;
  // The running program's path comes with its links resolved.
  host.exe = (dir / "KELMARO_SOUND").string();
  EXPECT_FALSE(kelmaro::handleCommandLine({}, host));
  EXPECT_TRUE(host.boxes.empty());

  // Another copy still gets the question.
  host.exe = (real / "KELMARO_SOUND").string();
  host.answers = {kelmaro::kIdNo};
  // No also returns false, so only the box count below shows that the question was asked.
  EXPECT_FALSE(kelmaro::handleCommandLine({}, host));
  EXPECT_EQ(host.boxes.size(), 1u);
}

// Linux refuses to open a program file for writing while it is being executed, so the copy step
// has to fail and be reported with the hint to close the program.
TEST(InstallLinuxReal, CopyOverARunningInstalledProgramFails) {
  TempHome home;
  const fs::path download = home.root / "dl/KELMARO_SOUND";
  writeAll(download, "#!/bin/sh\nexit 0\n");
  ScriptedHost host;
  host.exe = download.string();
  const fs::path dir = home.root / ".local/share/Programs/KELMARO DUDOD";
  // A running program file cannot be rewritten: put a sleeping copy in its place.
  fs::create_directories(dir);
  // This must be a real binary: for a script the running program is the interpreter, and the
  // script file could still be rewritten. copy_file() also carries the execute permission over.
  fs::copy_file("/bin/sleep", dir / "KELMARO_SOUND");
  pid_t pid = 0;
  std::string bin = (dir / "KELMARO_SOUND").string();
  char* argv[] = {bin.data(), const_cast<char*>("30"), nullptr};
  ASSERT_EQ(posix_spawn(&pid, bin.c_str(), nullptr, nullptr, argv, environ), 0);
  // Leaves the child time to be running from the file before the copy is tried.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Failure f = kelmaro::install(host, download.string());
  // Stopped and reaped before the checks, so a failed ASSERT cannot leave the sleeper behind.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->rfind("copie impossible (KELMARO DUDOD est peut-être déjà ouvert ? Ferme-le et réessaie) : ", 0), 0u)
      << *f;
  // The shortcuts come after the copy, so a failed copy must leave none.
  EXPECT_FALSE(fs::exists(home.root / "Desktop/kelmaro-dudod.desktop"));
}

namespace {

// A code of -1 means the program was never started.
struct Outcome {
  int code = -1;
  std::string err;
};

// Runs the launcher with a small environment and no display; `tillLine` stops it once stderr has a line.
Outcome runLauncher(const std::vector<std::string>& args, const fs::path& home, bool tillLine) {
  // The list is built from nothing, so the display and XDG variables of the test machine do not
  // reach the child.
  std::vector<std::string> env = {"HOME=" + home.string(), "PATH=/usr/bin:/bin", "KELMARO_NO_WINDOW=1",
                                  "KELMARO_PORT=0"};
  // These hold pointers into the strings of env, bin and a, which must stay unchanged until the
  // spawn.
  std::vector<char*> envp, argv;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string bin = KELMARO_BIN;
  std::vector<std::string> a = args;
  argv.push_back(bin.data());
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  int fds[2];
  if (pipe(fds) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent's write end has to go; otherwise read() would never report the end once the child
  // exits.
  close(fds[1]);
  Outcome out;
  if (rc != 0) {
    close(fds[0]);
    return out;
  }
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) {
    out.err.append(buf, static_cast<size_t>(n));
    // After the signal the loop keeps reading to the end of the pipe, so a second line printed
    // during the pause is collected too.
    if (tillLine && out.err.find('\n') != std::string::npos) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a second line would show up here
      kill(pid, SIGTERM);
    }
  }
  close(fds[0]);
  int status = 0;
  // Waiting comes after the pipe is drained; the other way round, a child blocked on a full pipe
  // would never end.
  waitpid(pid, &status, 0);
  // A death by signal is reported as shells do it: SIGTERM, 15, gives 143.
  out.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return out;
}

}  // namespace

TEST(InstallLinuxReal, WithoutDialogNothingIsInstalledOrRemoved) {
  TempHome home;
  const fs::path dir = home.root / ".local/share/Programs/KELMARO DUDOD";

  // Without a dialog the launcher carries on running, so it has to be stopped after its first
  // line; its exit code is therefore not checked.
  Outcome start = runLauncher({}, home.root, true);
  EXPECT_EQ(std::count(start.err.begin(), start.err.end(), '\n'), 1) << start.err;
  EXPECT_NE(start.err.find("sans installation"), std::string::npos) << start.err;
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(fs::exists(home.root / "Desktop"));

  // Stands for an installed copy; it must still be there after both removal attempts.
  writeAll(dir / "KELMARO_SOUND", "x");
  for (const char* sw : {"--uninstall", "--DESINSTALLER"}) {
    // Here the launcher has to end by itself, since reading goes on until it closes its standard
    // error.
    Outcome removal = runLauncher({sw}, home.root, false);
    EXPECT_EQ(removal.code, 0);
    EXPECT_EQ(std::count(removal.err.begin(), removal.err.end(), '\n'), 1) << removal.err;
    EXPECT_TRUE(fs::exists(dir / "KELMARO_SOUND"));
  }
}
