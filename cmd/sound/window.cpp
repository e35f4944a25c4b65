/*
 * Finds an installed browser and starts it as the application's window, or hands the page to the
 * system's default opener when there is none. openWindow drives the rest: findBrowser builds the
 * platform's candidate list and firstFile picks from it, then browserArgs makes the command line
 * with a profile folder under dataDir. Waiting for the end runs on a detached thread, so the
 * caller gets control back while the window is still open.
 */
#include "window.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include "message.h"
#include "pathlist.h"
#include "platform.h"
#include "version.h"

namespace kelmaro {
namespace fs = std::filesystem;

namespace {
// The default browser gets the page this long before the window counts as closed.
constexpr std::chrono::seconds kFallbackDelay{60};
// The data folder's name, and its browser profile's.
constexpr char kDataFolder[] = "KelmaroSound";
constexpr char kProfileFolder[] = "Fenetre";
}  // namespace

std::string dataDir() {
  std::string base = platform::localDataDir();
  return base.empty() ? kDataFolder : platform::joinPath(base, kDataFolder);
}

std::string addressLine(const std::string& url) { return KELMARO_PRODUCT_NAME " sur " + url + "\n"; }

// Roots are the outer loop, so Edge, Chrome and Brave under the first root all come before Edge
// under the second. With the three variables set this gives nine paths; a root that reads empty
// adds none, since its paths would start at a bare backslash.
std::vector<std::string> windowsBrowserCandidates(const EnvFn& env) {
  static const char* const roots[] = {"ProgramFiles(x86)", "ProgramFiles", "LOCALAPPDATA"};
  static const char* const browsers[] = {
      "Microsoft\\Edge\\Application\\msedge.exe",
      "Google\\Chrome\\Application\\chrome.exe",
      "BraveSoftware\\Brave-Browser\\Application\\brave.exe",
  };
  std::vector<std::string> out;
  for (const char* root : roots) {
    std::string dir = env(root);
    if (dir.empty()) continue;
    for (const char* b : browsers) out.push_back(dir + "\\" + b);
  }
  return out;
}

// Here the name is the outer loop: chromium in the last PATH folder is preferred to google-chrome
// in the first.
std::vector<std::string> posixBrowserCandidates(const EnvFn& env) {
  static const char* const names[] = {"chromium", "chromium-browser", "google-chrome",
                                      "google-chrome-stable", "brave-browser", "microsoft-edge"};
  const std::vector<std::string> dirs = splitPathList(env("PATH"));
  std::vector<std::string> out;
  for (const char* name : names)
    for (const std::string& dir : dirs) out.push_back(dir + "/" + name);
  return out;
}

std::string firstFile(const std::vector<std::string>& candidates) {
  for (const std::string& c : candidates) {
    std::error_code ec;
    // The error code form does not throw, so an unreadable folder only rules out its own
    // candidate. Links are followed: one to a program counts, a dangling one does not.
    fs::file_status st = fs::status(fs::u8path(c), ec);
    if (!ec && fs::exists(st) && !fs::is_directory(st)) return c;
  }
  return {};
}

std::string findBrowser() {
  EnvFn env = platform::getEnv;
  return firstFile(platform::kWindows ? windowsBrowserCandidates(env) : posixBrowserCandidates(env));
}

// The separate profile keeps Chromium from passing the URL to a browser already running and
// exiting at once, which openWindow would take for a closed window.
std::vector<std::string> browserArgs(const std::string& url, const std::string& profileDir, bool noSandbox) {
  std::vector<std::string> args = {
      "--app=" + url,
      "--user-data-dir=" + profileDir,
      "--no-first-run",
      "--no-default-browser-check",
      "--autoplay-policy=no-user-gesture-required",
      "--disable-background-timer-throttling",
      "--disable-renderer-backgrounding",
      "--disable-backgrounding-occluded-windows",
      "--disable-features=Translate,msEdgeSidebarV2,msHubApps",
      "--start-maximized",
  };
  if (noSandbox) args.push_back("--no-sandbox");
  return args;
}

void openWindow(const std::string& url, std::function<void()> onClosed) {
  std::string browser = findBrowser();
  if (!browser.empty()) {
    std::string profile = platform::joinPath(dataDir(), kProfileFolder);
    platform::Process p;
    if (Failure f = platform::startProcess(browser, browserArgs(url, profile, platform::browserNeedsNoSandbox()), false, p))
      fatal("Impossible d'ouvrir la fenêtre : " + *f);
    if (onClosed) {
      // The process is captured by value because openWindow's own copy is gone by the time the
      // wait ends.
      std::thread([p, onClosed]() mutable {
        platform::waitProcess(p);
        onClosed();
      }).detach();
    } else {
      platform::releaseProcess(p);
    }
    return;
  }

  platform::Process p;
  const Failure opener = platform::kWindows
                             ? platform::startProcess("rundll32", {"url.dll,FileProtocolHandler", url}, true, p)
                             : platform::startProcess("xdg-open", {url}, true, p);
  // Nothing can show the page: say where it is, as when there is no display.
  if (opener) platform::writeStdout(addressLine(url));
  platform::releaseProcess(p);
  // The opener usually exits as soon as it has passed the URL on, so its end tells nothing about
  // the page; a fixed delay stands in for it.
  if (onClosed) {
    std::thread([onClosed] {
      std::this_thread::sleep_for(kFallbackDelay);
      onClosed();
    }).detach();
  }
}

}  // namespace kelmaro
