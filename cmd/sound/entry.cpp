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
constexpr long kPortMax = 65535;
constexpr std::size_t kShownMax = 40;  // bytes of a wrong value repeated in the message

// A whole decimal number from 0 to 65535, blanks around it allowed (a trailing one is easily
// typed into a Windows "set"); no sign, no other base, nothing after it.
bool readPort(const std::string& text, int& port) {
  std::size_t a = text.find_first_not_of(" \t"), b = text.find_last_not_of(" \t");
  if (a == std::string::npos) return false;
  long n = 0;
  for (std::size_t i = a; i <= b; ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
    if (n > kPortMax) return false;
  }
  port = static_cast<int>(n);
  return true;
}

// The value as the user wrote it, readable in a message box: control characters as "?", and a
// long value cut at a character boundary.
std::string shownValue(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (out.size() >= kShownMax && (c & 0xC0) != 0x80) return out + "…";
    out += c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c);
  }
  return out;
}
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
    if (!readPort(forced, out.port)) {
      out.failure = "KELMARO_PORT vaut « " + shownValue(forced) + " », ce n'est pas un numéro de port (un nombre entier de 0 à " +
                    std::to_string(kPortMax) + ")";
      return out;
    }
    Bound b = listenLoopback(out.port);
    out.socket = std::move(b.listener);
    out.failure = std::move(b.failure);
    // 0 lets the system choose: the address printed must be the one served.
    if (out.socket) out.port = listenerPort(*out.socket);
    return out;
  }
  for (int p = range.first; p <= range.last; ++p) {
    Bound b = listenLoopback(p);
    out.socket = std::move(b.listener);
    if (out.socket || isOurs(p)) {
      out.port = p;
      out.failure.reset();
      return out;
    }
    out.failure = std::move(b.failure);  // the last port's reason is the one told
  }
  out.port = 0;
  return out;
}

int runEntry(const std::vector<std::string>& args, const PortRange& range) {
  if (handleCommandLine(args)) return 0;

  Listening l = listenPorts(range);
  if (l.failure) fatal("Impossible de démarrer " KELMARO_PRODUCT_NAME " : " + *l.failure);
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
