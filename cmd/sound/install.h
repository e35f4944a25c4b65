// Command-line step of the entry: switches, the first-run install question, per-user install and removal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "failure.h"
#include "msgbox.h"

namespace kelmaro {

// Handles the arguments that follow the program path. True means "stop" (the process ends with code 0),
// false means "continue" (the entry goes on to serve and open the window).
bool handleCommandLine(const std::vector<std::string>& args);

// A child process. When `rawArgs` is set it is handed to the system exactly as written after the program
// name (cmd must see its double quotes untouched); otherwise `args` are quoted one by one.
struct Command {
  std::string program;
  std::vector<std::string> args;
  std::string rawArgs;
  bool operator==(const Command& o) const {
    return program == o.program && args == o.args && rawArgs == o.rawArgs;
  }
};

// What the install step needs from the system. The real one forwards to the platform layer; tests use fakes.
class InstallHost {
 public:
  enum class Kind { Windows, Linux };

  virtual ~InstallHost() = default;
  virtual Kind kind() const = 0;
  virtual int msgBox(const std::string& text, unsigned style) = 0;  // kIdNoDialog when no box can be shown
  virtual void printError(const std::string& line) = 0;  // one line on standard error
  virtual std::optional<std::string> executablePath() = 0;  // links resolved
  // An existing folder's path with its links resolved; nothing when it cannot be resolved.
  virtual std::optional<std::string> resolveLinks(const std::string&) { return std::nullopt; }
  virtual std::string localDataDir() = 0;  // Windows: local application data; Linux: XDG data home; "" if unknown
  virtual std::string desktopDir() = 0;    // Linux: XDG desktop folder
  virtual Failure makeDirs(const std::string& path) = 0;
  virtual Failure copyFile(const std::string& from, const std::string& to) = 0;
  virtual Failure writeFile(const std::string& path, const std::string& bytes, bool executable) = 0;
  virtual std::optional<std::uint64_t> fileSize(const std::string& path) = 0;
  virtual Failure removeFile(const std::string& path) = 0;
  virtual Failure removeTree(const std::string& path) = 0;
  // Starts the command hidden. With `wait`, waits and reports a failure to start or a non-zero exit status.
  virtual Failure run(const Command& cmd, bool wait) = 0;
};

InstallHost& systemHost();

bool handleCommandLine(const std::vector<std::string>& args, InstallHost& host);
std::string installDir(InstallHost& host);
Failure install(InstallHost& host, const std::string& exePath);
void uninstall(InstallHost& host);

// Pieces kept apart so they can be checked as plain data.
std::string psQuote(const std::string& value);
std::string shortcutScript(const std::string& programCopy, const std::string& iconFile);
Command powershellCommand(const std::string& script);
std::vector<Command> registryCommands(const std::string& dir, std::optional<std::uint64_t> copySize);
Command removalCommand(const std::string& dir);
std::string desktopEntry(const std::string& programCopy, const std::string& iconFile);
bool sameFolder(const std::string& a, const std::string& b, InstallHost::Kind kind);
const std::string& iconFileBytes();

}  // namespace kelmaro
