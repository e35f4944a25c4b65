// The narrow seam between the launcher and the operating system. Everything above it is
// written once; platform_windows.cpp and platform_posix.cpp each implement all of it.
// Texts and paths are UTF-8 on both sides.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "failure.h"

namespace kelmaro::platform {

#ifdef _WIN32
inline constexpr bool kWindows = true;
#else
inline constexpr bool kWindows = false;
#endif

// Once, before anything else runs (signal dispositions, console set-up).
void init();

// Command-line arguments after the program path.
std::vector<std::string> arguments(int argc, char** argv);

// Shows a message box and returns the button pressed (IDOK 1, IDCANCEL 2, IDYES 6, IDNO 7;
// msgbox.h names them). `style` is a Windows MB_* value. Where no box can be shown (no display,
// no dialog tool on Linux, a refused box on Windows) the noDialogLine goes to standard error and
// the answer is -1 (kIdNoDialog), as Wine gives without a display.
int messageBox(const std::string& text, const std::string& caption, unsigned style);

// What stands in for a box that cannot be shown: "<caption>: <text>" and a line end.
std::string noDialogLine(const std::string& text, const std::string& caption);

// Writes to the standard output when one is attached (a GUI program may have none).
void writeStdout(const std::string& text);

// Value of an environment variable; empty when unset.
std::string getEnv(const std::string& name);

// True when a window can be shown at all (always on Windows; X11 or Wayland on Linux).
bool hasDisplay();

// True when the browser has to be told not to use its sandbox (Chromium refuses root).
bool browserNeedsNoSandbox();

// A started child process.
struct Process {
  std::intptr_t handle = 0;  // HANDLE on Windows, pid elsewhere
  bool valid() const { return handle != 0; }
};

// Starts `program` (a path, or a name looked up on PATH) with `args`, each passed as one
// argument. Hidden: no console window and a hidden show state on Windows; no inherited
// standard streams elsewhere.
Failure startProcess(const std::string& program, const std::vector<std::string>& args,
                         bool hidden, Process& out);

// Blocks until the process ends and returns its exit code (-1 when unknown). Releases it.
int waitProcess(Process& p);

// Forgets the process without waiting for it (it is reaped in the background).
void releaseProcess(Process& p);

// Blocks until the process ends (releasing it); an exit code other than 0 is the failure
// "exit status <code>" (-1 when the code is unknown).
Failure awaitSuccess(Process& p);

// Starts and waits: the failure to start, or awaitSuccess's.
Failure runProcess(const std::string& program, const std::vector<std::string>& args, bool hidden);

// The per-user local application data folder (LOCALAPPDATA; $XDG_DATA_HOME or ~/.local/share);
// empty when the system cannot tell.
std::string localDataDir();

// The user's desktop folder; empty when unknown.
std::string desktopDir();

// Path of the running executable with symbolic links resolved; empty on failure.
std::string executablePath();

// An existing file or folder's path with symbolic links (junctions) resolved; empty on failure.
std::string resolvePath(const std::string& path);

// Copies a file's bytes, replacing the destination.
Failure copyFile(const std::string& from, const std::string& to);

// True when messageBox can show a real dialog (always on Windows; a display and zenity or kdialog on Linux).
bool canShowMessageBox();

// Starts `program` with `argsText` handed over exactly as written after the program name, for
// programs that parse their own command line (cmd); Windows only, elsewhere an error.
Failure startProcessRaw(const std::string& program, const std::string& argsText, bool hidden, Process& out);

// Creates a folder with its parents.
Failure makeDirs(const std::string& path);

// Writes a whole file, replacing it; `executable` also sets the execute bits where they exist.
Failure writeFile(const std::string& path, const std::string& bytes, bool executable);

// Size of a file in bytes; -1 when it cannot be read.
std::int64_t fileSize(const std::string& path);

// Removes a file, or a folder with everything in it. A missing item is not an error.
Failure removeFile(const std::string& path);
Failure removeTree(const std::string& path);

// Text of an operating-system error code, as the system words it (UTF-8).
std::string errorText(int code);

// Joins two path parts with the system's separator.
std::string joinPath(const std::string& a, const std::string& b);

}  // namespace kelmaro::platform
