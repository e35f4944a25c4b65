// The application window: the data folder, the browser search and the browser started in
// app mode on a profile of its own, or the system's default browser as a fallback.
#pragma once
#include <functional>
#include <string>
#include <vector>

namespace kelmaro {

using EnvFn = std::function<std::string(const std::string&)>;

// The launcher's per-user data folder; the bare "KelmaroSound" when the system has none.
std::string dataDir();

// What the launcher prints in place of a window: "KELMARO DUDOD sur <url>" and a line end.
std::string addressLine(const std::string& url);

// Browser paths to try, in order. Windows: three roots (ProgramFiles(x86), ProgramFiles,
// LOCALAPPDATA) times Edge, Chrome, Brave. Elsewhere: the Chromium family on PATH.
std::vector<std::string> windowsBrowserCandidates(const EnvFn& env);
std::vector<std::string> posixBrowserCandidates(const EnvFn& env);

// The first candidate that exists and is not a folder; empty when none.
std::string firstFile(const std::vector<std::string>& candidates);

// The browser of this system, or empty.
std::string findBrowser();

// The browser's arguments, in order; `noSandbox` adds the one Chromium needs under root.
std::vector<std::string> browserArgs(const std::string& url, const std::string& profileDir, bool noSandbox);

// Starts the window onto `url` and returns; `onClosed`, if any, is called from a background
// task when the window process has ended (or a while after the fallback opener ran). When not
// even the fallback opener starts, the address line is printed instead.
void openWindow(const std::string& url, std::function<void()> onClosed);

}  // namespace kelmaro
