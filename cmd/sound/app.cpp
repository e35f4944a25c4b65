/*
 * Blocks the thread that runs the watchdog until life signals have been missing for longer than
 * the current grace. The other methods write the shared state under the mutex, and the loop copies
 * it under the same lock.
 */
#include "app.h"

#include <thread>

namespace kelmaro {

bool watchdogExpired(Clock::duration sinceBeat, bool winClosed) {
  return sinceBeat > (winClosed ? Clock::duration(kGraceWindowClosed) : Clock::duration(kGraceWindowOpen));
}

// now_ must stay declared before lastBeat_, which calls it; construction counts as the first beat.
App::App(const FileTree& tree, std::function<Clock::time_point()> now,
         std::function<void(Clock::duration)> sleep)
    : files(tree), now_(std::move(now)), sleep_(std::move(sleep)), lastBeat_(now_()) {
  if (!sleep_) sleep_ = [](Clock::duration d) { std::this_thread::sleep_for(d); };
}

void App::beat() {
  std::lock_guard<std::mutex> lock(mu_);
  lastBeat_ = now_();
}

void App::windowClosed() {
  std::lock_guard<std::mutex> lock(mu_);
  winClosed_ = true;
}

void App::watchdog() {
  for (;;) {
    sleep_(kWatchdogPeriod);
    Clock::duration since;
    bool closed;
    {
      std::lock_guard<std::mutex> lock(mu_);
      since = now_() - lastBeat_;
      closed = winClosed_;
    }
    if (watchdogExpired(since, closed)) return;
  }
}

}  // namespace kelmaro
