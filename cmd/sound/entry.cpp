#include "entry.h"

#include <cstdlib>

#include "app.h"
#include "install.h"
#include "message.h"
#include "platform.h"
#include "version.h"
#include "window.h"

namespace kelmaro {
namespace {
constexpr std::chrono::seconds kProbeTimeout{2};
constexpr std::size_t kProbeLimit = 64;
}  // namespace

std::string pageAddress(int port) { return "http://" + std::string(kLoopback) + ":" + std::to_string(port) + "/"; }

bool isOurs(int port) {
  std::string body;
  if (!probePing(port, kProbeTimeout, kProbeLimit, body)) return false;
  return body.size() >= kProductName.size() && body.compare(0, kProductName.size(), kProductName) == 0;
}

Listening listenPorts(const PortRange& range) {
  Listening out;
  std::string forced = platform::getEnv("KELMARO_PORT");
  if (!forced.empty()) {
    // Read like strtol: leading blanks, then as many digits as form a number.
    long n = std::strtol(forced.c_str(), nullptr, 10);
    if (n < 0 || n > 65535) {
      out.error = listenError(n, "invalid port");
      return out;
    }
    out.port = static_cast<int>(n);
    out.socket = listenLoopback(out.port, out.error);
    // 0 (or no number) lets the system choose: the address printed must be the one served.
    if (out.socket) out.port = listenerPort(*out.socket);
    return out;
  }
  std::string lastError;
  for (int p = range.first; p <= range.last; ++p) {
    out.socket = listenLoopback(p, lastError);
    if (out.socket || isOurs(p)) {
      out.port = p;
      return out;
    }
  }
  out.port = 0;
  out.error = lastError;
  return out;
}

int runEntry(const std::vector<std::string>& args, const PortRange& range) {
  if (handleCommandLine(args)) return 0;

  Listening l = listenPorts(range);
  if (!l.error.empty()) fatal("Impossible de démarrer " KELMARO_PRODUCT_NAME " : " + l.error);
  std::string url = pageAddress(l.port);
  // Without any display there is no window to open: print where the console is instead.
  const bool display = platform::hasDisplay();
  if (!l.socket) {
    if (display) openWindow(url, nullptr);
    else platform::writeStdout(addressLine(url));
    return 0;
  }

  static App app(webTree());
  serve(app, std::move(l.socket));

  if (!platform::getEnv("KELMARO_NO_WINDOW").empty() || !display) {
    platform::writeStdout(addressLine(url));
  } else {
    openWindow(url, [] { app.windowClosed(); });
  }
  app.watchdog();
  return 0;
}

}  // namespace kelmaro
