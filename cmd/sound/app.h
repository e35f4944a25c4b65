// The application record: the served tree and the page's life signal, shared by the HTTP
// handlers, the window-closed callback and the watchdog.
#pragma once
#include <chrono>
#include <functional>
#include <mutex>

#include "embed.h"

namespace kelmaro {

using Clock = std::chrono::steady_clock;

// How long the launcher outlives the last life signal.
inline constexpr std::chrono::seconds kWatchdogPeriod{3};
inline constexpr std::chrono::seconds kGraceWindowClosed{25};
inline constexpr std::chrono::seconds kGraceWindowOpen{120};

// True when the watchdog must end the launcher: strictly more than the grace of the regime.
bool watchdogExpired(Clock::duration sinceBeat, bool winClosed);

class App {
 public:
  // `now` and `sleep` are the clock the watchdog runs on; tests pass a fake one.
  explicit App(const FileTree& files, std::function<Clock::time_point()> now = Clock::now,
               std::function<void(Clock::duration)> sleep = nullptr);

  const FileTree& files;

  void beat();          // a life signal arrived
  void windowClosed();  // the window process has ended
  // Blocks until the page is gone.
  void watchdog();

 private:
  std::function<Clock::time_point()> now_;
  std::function<void(Clock::duration)> sleep_;
  std::mutex mu_;
  Clock::time_point lastBeat_;
  bool winClosed_ = false;
};

}  // namespace kelmaro
