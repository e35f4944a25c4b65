// Linux side of the platform seam.
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "msgbox.h"
#include "pathlist.h"
#include "platform.h"

// POSIX leaves this declaration to the program. Both posix_spawnp calls below pass it on, so
// children get the launcher's environment.
extern char** environ;

namespace kelmaro::platform {
namespace {

// Stops at the first folder where access() grants execution. splitPathList drops empty entries, so
// an unset PATH gives no folders and the answer is false.
bool onPath(const std::string& name) {
  for (const std::string& dir : splitPathList(getEnv("PATH")))
    if (access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  return false;
}

// The dialog tool that shows message boxes: the first of zenity and kdialog on PATH, or null.
const char* dialogTool() {
  for (const char* tool : {"zenity", "kdialog"})
    if (onPath(tool)) return tool;
  return nullptr;
}

// The dialog tool's answer, as the Windows button it stands for; kIdNoDialog when the tool
// could not be run.
int dialogAnswer(const std::string& tool, const std::string& text, const std::string& caption, unsigned style) {
  // The style carries buttons and icon in separate bit fields. Only the two layouts with Yes and
  // No need the tool's answer decoded; every other layout becomes a box with one button.
  const unsigned buttons = style & kMbButtonsMask;
  const unsigned icon = style & kMbIconMask;
  const bool twoWay = buttons == kMbYesNoCancel || buttons == kMbYesNo;
  std::vector<std::string> args;
  if (tool == "zenity") {
    args = {"--title=" + caption, "--no-wrap", "--no-markup", "--text=" + text};
    if (buttons == kMbYesNoCancel) {
      // The third button has no option of its own, so it is added as an extra one. Its label is
      // searched for in the tool's output further down, so both spellings must stay the same.
      args.insert(args.begin(), {"--question", "--ok-label=Oui", "--cancel-label=Non", "--extra-button=Annuler"});
    } else if (buttons == kMbYesNo) {
      args.insert(args.begin(), {"--question", "--ok-label=Oui", "--cancel-label=Non"});
    } else {
      args.insert(args.begin(), icon == kMbIconError ? "--error" : icon == kMbIconWarning ? "--warning" : "--info");
    }
  } else {
    args = {"--title", caption};
    if (buttons == kMbYesNoCancel) {
      args.insert(args.end(), {"--yesnocancel", text});
    } else if (buttons == kMbYesNo) {
      args.insert(args.end(), {"--yesno", text});
    } else {
      args.insert(args.end(), {icon == kMbIconError ? "--error" : "--msgbox", text});
    }
  }
  // zenity names the extra button on stdout; kdialog answers through its exit status.
  int fds[2];
  if (pipe(fds) != 0) return kIdNoDialog;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Order matters: the pipe's write end becomes the child's stdout first, and only then are the
  // original descriptors closed.
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  // argv only borrows the characters of tool and args, so neither may change before the spawn call
  // returns. The null pointer ends the list.
  std::vector<char*> argv{const_cast<char*>(tool.c_str())};
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, tool.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent's copy of the write end must go before reading starts. While it is open the pipe
  // has no end, and the read loop would never finish.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return kIdNoDialog;
  }
  std::string out;
  char buf[256];
  // Drained before waitpid, so a tool that prints more than the pipe holds cannot block while the
  // launcher waits for its exit.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  // A signal can interrupt the wait. Without the retry, status would still be 0, which reads as
  // exit code 0 and so as Yes.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (!twoWay) return kIdOk;
  // Exit status 0 is "Oui", 1 is "Non" (or the box closed); anything else counts as Cancel
  // where there is one.
  const int otherwise = buttons == kMbYesNoCancel ? kIdCancel : kIdNo;
  if (code == 0) return kIdYes;
  // zenity exits with 1 for the extra button as well as for "Non", so the printed label has to be
  // tested before the code. kdialog prints no label: its code 2 falls through to the last line and
  // becomes Cancel.
  if (tool == "zenity" && buttons == kMbYesNoCancel && out.find("Annuler") != std::string::npos) return kIdCancel;
  if (code == 1) return kIdNo;
  return otherwise;
}

}  // namespace

void init() {
  // A reader that went away must not kill the launcher; its writes just fail.
  signal(SIGPIPE, SIG_IGN);
}

std::vector<std::string> arguments(int argc, char** argv) {
  std::vector<std::string> out;
  for (int i = 1; i < argc; ++i) out.emplace_back(argv[i]);
  return out;
}

int messageBox(const std::string& text, const std::string& caption, unsigned style) {
  // The tool is searched for only when there is a display. No display, no tool and a failed start
  // all end in the same stderr line and kIdNoDialog.
  if (const char* tool = hasDisplay() ? dialogTool() : nullptr) {
    int answer = dialogAnswer(tool, text, caption, style);
    if (answer != kIdNoDialog) return answer;
  }
  std::string line = noDialogLine(text, caption);
  fwrite(line.data(), 1, line.size(), stderr);
  fflush(stderr);
  return kIdNoDialog;
}

void writeStdout(const std::string& text) {
  fwrite(text.data(), 1, text.size(), stdout);
  fflush(stdout);
}

std::string getEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

bool hasDisplay() { return !getEnv("DISPLAY").empty() || !getEnv("WAYLAND_DISPLAY").empty(); }

bool browserNeedsNoSandbox() { return geteuid() == 0; }

Failure startProcess(const std::string& program, const std::vector<std::string>& args, bool hidden, Process& out) {
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (hidden) {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  // The listening socket and open connections must not outlive us in the child.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return "exec: \"" + program + "\": " + std::strerror(rc);
  out.handle = pid;
  return {};
}

int waitProcess(Process& p) {
  if (!p.valid()) return -1;
  int status = 0;
  pid_t rc;
  while ((rc = waitpid(static_cast<pid_t>(p.handle), &status, 0)) < 0 && errno == EINTR) {}
  // Cleared even when waitpid failed: the pid may be given to another process once reaped, and a
  // second call now returns -1 at once.
  p.handle = 0;
  if (rc < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void releaseProcess(Process& p) {
  if (!p.valid()) return;
  // The thread waits on its own copy, since p is cleared right away and may be gone before the
  // child ends. Being detached, it holds up no caller.
  std::thread([q = p]() mutable { waitProcess(q); }).detach();
  p.handle = 0;
}

std::string localDataDir() {
  std::string xdg = getEnv("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is ignored, as the XDG base directory rules ask, and the HOME default
  // is used.
  if (!xdg.empty() && xdg[0] == '/') return xdg;
  std::string home = getEnv("HOME");
  return home.empty() ? "" : home + "/.local/share";
}

std::string desktopDir() {
  std::string home = getEnv("HOME");
  if (home.empty()) return "";
  std::string config = getEnv("XDG_CONFIG_HOME");
  if (config.empty() || config[0] != '/') config = home + "/.config";
  // user-dirs.dirs holds lines like XDG_DESKTOP_DIR="$HOME/Bureau"
  std::ifstream in(config + "/user-dirs.dirs");
  for (std::string line; std::getline(in, line);) {
    const std::string key = "XDG_DESKTOP_DIR=\"";
    // An empty line already fails the comparison, so back() is never called on one.
    if (line.compare(0, key.size(), key) != 0 || line.back() != '"') continue;
    // Takes the text between the quotes. With HOME=/home/u, the line shown above gives
    // $HOME/Bureau here and /home/u/Bureau after the next step. A value that is still not absolute
    // is passed over.
    std::string v = line.substr(key.size(), line.size() - key.size() - 1);
    if (v.compare(0, 5, "$HOME") == 0) v = home + v.substr(5);
    if (!v.empty() && v[0] == '/') return v;
  }
  return home + "/Desktop";
}

std::string executablePath() {
  char buf[PATH_MAX];
  // readlink adds no terminating zero, so one byte of the buffer is kept free for it.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  buf[n] = '\0';
  char resolved[PATH_MAX];
  return realpath(buf, resolved) ? resolved : std::string(buf, static_cast<std::size_t>(n));
}

std::string resolvePath(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) ? resolved : "";
}

Failure copyFile(const std::string& from, const std::string& to) {
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return "open " + from + ": " + std::strerror(errno);
  struct stat st {};
  fstat(in, &st);
  int out = open(to.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, (st.st_mode & 0777) | 0600);
  if (out < 0) {
    std::string e = "open " + to + ": " + std::strerror(errno);
    close(in);
    return e;
  }
  char buf[1 << 16];
  Failure err;
  for (;;) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      err = "read " + from + ": " + std::strerror(errno);
      break;
    }
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(out, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        err = "write " + to + ": " + std::strerror(errno);
        break;
      }
      done += w;
    }
    if (err) break;
  }
  close(in);
  if (close(out) != 0 && !err) err = "close " + to + ": " + std::strerror(errno);
  return err;
}

bool canShowMessageBox() { return hasDisplay() && dialogTool() != nullptr; }

Failure startProcessRaw(const std::string& program, const std::string&, bool, Process&) {
  return "exec: \"" + program + "\": a raw command line needs Windows";
}

Failure makeDirs(const std::string& path) {
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    std::string part = path.substr(0, i);
    if (mkdir(part.c_str(), 0755) == 0 || errno == EEXIST) continue;
    return "mkdir " + part + ": " + std::strerror(errno);
  }
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return "mkdir " + path + ": " + std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return "mkdir " + path + ": " + std::strerror(ENOTDIR);
  return {};
}

Failure writeFile(const std::string& path, const std::string& bytes, bool executable) {
  mode_t mode = executable ? 0755 : 0644;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return "open " + path + ": " + std::strerror(errno);
  Failure err;
  if (executable && fchmod(fd, mode) != 0) err = "chmod " + path + ": " + std::strerror(errno);
  for (std::size_t done = 0; !err && done < bytes.size();) {
    ssize_t w = write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) err = "write " + path + ": " + std::strerror(errno);
    else done += static_cast<std::size_t>(w);
  }
  if (close(fd) != 0 && !err) err = "close " + path + ": " + std::strerror(errno);
  return err;
}

std::int64_t fileSize(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_size);
}

Failure removeFile(const std::string& path) {
  if (unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return "remove " + path + ": " + std::strerror(errno);
}

Failure removeTree(const std::string& path) {
  static thread_local std::string firstError;
  firstError.clear();
  auto one = [](const char* p, const struct stat*, int type, struct FTW*) -> int {
    int rc = type == FTW_DP ? rmdir(p) : unlink(p);
    if (rc != 0 && errno != ENOENT && firstError.empty()) firstError = std::string("remove ") + p + ": " + std::strerror(errno);
    return 0;
  };
  if (nftw(path.c_str(), one, 16, FTW_DEPTH | FTW_PHYS) != 0 && errno != ENOENT && firstError.empty())
    firstError = "remove " + path + ": " + std::strerror(errno);
  if (firstError.empty()) return std::nullopt;
  return firstError;
}

std::string errorText(int code) { return std::strerror(code); }

std::string joinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  return a.back() == '/' ? a + b : a + "/" + b;
}

}  // namespace kelmaro::platform
