// The watchdog's two regimes and their exact boundaries, on an injected clock.
#include <gtest/gtest.h>

#include "app.h"
#include "fixture.h"

using kelmaro::Clock;
using namespace std::chrono;

TEST(Watchdog, Boundaries) {
  struct Case {
    Clock::duration since;
    bool closed;
    bool expired;
  } cases[] = {
      {seconds(0), false, false},         {seconds(25), true, false},
      {seconds(25) + nanoseconds(1), true, true},  {seconds(25) + nanoseconds(1), false, false},
      {seconds(120), false, false},       {seconds(120) + nanoseconds(1), false, true},
      {seconds(119), true, true},         {hours(5), false, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(kelmaro::watchdogExpired(c.since, c.closed), c.expired)
        << duration_cast<nanoseconds>(c.since).count() << "ns closed=" << c.closed;
}

namespace {

// Runs the watchdog on a fake clock; `onTick(t)` runs after each 3 s sleep, before the check.
struct FakeRun {
  Clock::time_point t{};
  std::vector<Clock::duration> sleeps;
  std::function<void(kelmaro::App&, Clock::duration)> onTick;
  Clock::duration run() {
    Clock::time_point start = t;
    std::unique_ptr<kelmaro::App> app;
    app = std::make_unique<kelmaro::App>(kelmaro::testTree(), [this] { return t; }, [this, &app, start](Clock::duration d) {
      sleeps.push_back(d);
      t += d;
      if (onTick) onTick(*app, t - start);
      if (t - start > hours(10)) throw std::runtime_error("watchdog never ended");
    });
    app->watchdog();
    return t - start;
  }
};

}  // namespace

TEST(Watchdog, NoSignalWithTheWindowOpenEndsAt123s) {
  FakeRun r;
  EXPECT_EQ(r.run(), seconds(123));
  for (auto d : r.sleeps) EXPECT_EQ(d, seconds(3));
}

TEST(Watchdog, WindowClosedFromTheStartEndsAt27s) {
  FakeRun r;
  r.onTick = [](kelmaro::App& app, Clock::duration) { app.windowClosed(); };
  EXPECT_EQ(r.run(), seconds(27));
}

TEST(Watchdog, SignalsEveryTenSecondsKeepItAliveInBothRegimes) {
  FakeRun r;
  Clock::duration lastBeat{};
  r.onTick = [&](kelmaro::App& app, Clock::duration at) {
    if (at >= seconds(600)) app.windowClosed();  // the window process ends midway
    if (at < seconds(1200) && at - lastBeat >= seconds(10)) {
      app.beat();
      lastBeat = at;
    }
  };
  Clock::duration end = r.run();
  // Signals came every 12 s (the first 3 s tick at least 10 s after the last), the last at
  // 1188 s; the first check more than 25 s later ends it.
  EXPECT_GT(end, lastBeat + seconds(25));
  EXPECT_LE(end, lastBeat + seconds(28));
  EXPECT_EQ(lastBeat, seconds(1188));
  EXPECT_EQ(end, seconds(1215));
}

TEST(Watchdog, ClosingTheWindowShortensTheWaitButNeverEndsAlone) {
  FakeRun r;
  r.onTick = [](kelmaro::App& app, Clock::duration at) {
    if (at == seconds(60)) app.windowClosed();  // 60 s without a signal: past 25 s already
    if (at == seconds(12)) app.beat();
  };
  EXPECT_EQ(r.run(), seconds(60));  // signal at 12 s; once closed at 60 s, 48 s without one is past 25 s
}
