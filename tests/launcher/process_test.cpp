// The real launcher as a child process: address line, exit codes, running copy, browser and opener start.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "embed.h"
#include "support.h"

using namespace ktest;

namespace {

// Two builds of the launcher are started here: kBin takes one fixed port from KELMARO_PORT, while
// kTestPorts is used with KELMARO_TEST_PORTS, a range the test picks itself. Tests on port search
// or a second copy need the latter, so that they work on ports they know to be free.
const std::string kBin = KELMARO_BIN;
const std::string kTestPorts = KELMARO_TESTPORTS_BIN;

// A fake browser (or opener) on PATH that writes its arguments one per line to $FAKE_ARGS.
std::string fakeProgram(const TempDir& t, const std::string& name, const std::string& tail = "") {
  // The arguments go to a .tmp name first and are renamed when complete, because waitForFile reads
  // as soon as the final name exists and could otherwise see half a list. mv is called by its full
  // path since some tests give a PATH without /bin. `tail` adds shell lines that run after the
  // rename.
  return t.file("bin/" + name, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$FAKE_ARGS.tmp\"\n/bin/mv \"$FAKE_ARGS.tmp\" \"$FAKE_ARGS\"\n" + tail, true);
}

// Polls every 10 ms. The file is read whether it appeared or the deadline passed, so a timeout
// shows up in the caller's check of the content, not here.
std::string waitForFile(const std::string& path, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (access(path.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  return readFile(path);
}

// Both ends are inclusive: base 5000 with count 3 gives "5000-5002".
std::string ports(int base, int count) { return std::to_string(base) + "-" + std::to_string(base + count - 1); }

}  // namespace

TEST(Process, NoWindowPrintsTheAddressAndServesTheWebTree) {
  int port = freePort();
  // DISPLAY is set on purpose: KELMARO_NO_WINDOW has to win even when a display is there.
  Child c(kBin, {"--portable"}, launcherEnv({{"KELMARO_NO_WINDOW", "1"}, {"KELMARO_PORT", std::to_string(port)}, {"DISPLAY", ":9"}}));
  std::string url = c.waitAddress();
  ASSERT_EQ(url, "http://127.0.0.1:" + std::to_string(port) + "/") << c.err();
  EXPECT_EQ(c.out(), "KELMARO DUDOD sur " + url + "\n");

  EXPECT_EQ(request(port, "GET", "/api/ping").body, kPingBody);
  EXPECT_EQ(request(port, "POST", "/api/alive").status, 204);
  Response page = request(port, "GET", "/");
  EXPECT_EQ(page.header("cache-control"), "no-store");
  // The expected page comes from the web tree linked into the test itself, so the test and the
  // launcher must be built from the same web files.
  EXPECT_EQ(page.body, kelmaro::webTree().find("index.html")->data());
  EXPECT_EQ(request(port, "GET", "/index.html").header("location"), "/");
  Response css = request(port, "GET", "/style.css?v=lib1");
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.header("content-type"), "text/css; charset=utf-8");
  EXPECT_FALSE(css.has("cache-control"));
  for (const kelmaro::EmbeddedFile& f : kelmaro::webTree()) {
    std::string name(f.name());
    // The size check must come first: for a name shorter than three characters, size() - 3 would
    // wrap round and compare would throw.
    if (name.size() < 3 || name.compare(name.size() - 3, 3, ".js") != 0) continue;
    Response js = request(port, "GET", "/" + name);
    EXPECT_EQ(js.status, 200) << name;
    EXPECT_EQ(js.header("content-type"), "text/javascript; charset=utf-8") << name;
  }
  EXPECT_EQ(request(port, "GET", "/api/alive/").status, 404);

  // SIGTERM just ends it.
  c.terminate();
  EXPECT_EQ(c.wait(5s), -2);
}

TEST(Process, APortOfZeroPrintsThePortItServes) {
  Child c(kBin, {"--portable"}, launcherEnv({{"KELMARO_NO_WINDOW", "1"}, {"KELMARO_PORT", "0"}}));
  std::string url = c.waitAddress();
  int port = std::atoi(url.c_str() + std::string("http://127.0.0.1:").size());
  ASSERT_GT(port, 0) << url;
  // atoi stops at the first character that is no digit, so the port alone says nothing about the
  // rest of the line. Rebuilding the whole address from it checks the ending too.
  EXPECT_EQ(url, "http://127.0.0.1:" + std::to_string(port) + "/");
  EXPECT_EQ(request(port, "GET", "/api/ping").body, kPingBody);
  c.terminate();
}

TEST(Process, APortThatIsNoNumberEndsWithTheStartUpErrorNamingIt) {
  // Each value fails in its own way: no digits, a hex prefix, letters after a valid number, a
  // sign, and a number above 65535. A lenient parser such as atoi would read "48121abc" and
  // "+48121" as 48121, and "0x10" as 0, which is a valid setting meaning a port chosen by the
  // system.
  for (const char* value : {"abc", "0x10", "48121abc", "+48121", "70000"}) {
    SCOPED_TRACE(value);
    Child c(kBin, {"--portable"}, launcherEnv({{"KELMARO_NO_WINDOW", "1"}, {"KELMARO_PORT", value}}));
    EXPECT_EQ(c.wait(10s), 1);
    EXPECT_EQ(c.out(), "");
    EXPECT_NE(c.err().find(std::string("Impossible de démarrer KELMARO DUDOD : KELMARO_PORT vaut « ") + value + " »"), std::string::npos)
        << c.err();
  }
}

TEST(Process, StalledClientsCannotStarveTheLifeSignalAtTheDescriptorLimit) {
  // The launcher gets few descriptors, the attacker many more connections than that.
  rlimit saved{};
  getrlimit(RLIMIT_NOFILE, &saved);
  rlimit low = saved;
  // A child inherits the limit, so it is lowered just around the start of the launcher and put
  // back at once, as the test needs hundreds of sockets itself. Only the soft limit changes; the
  // hard one stays, which lets an unprivileged process raise it again.
  low.rlim_cur = 96;
  int port = freePort();
  setrlimit(RLIMIT_NOFILE, &low);
  Child c(kBin, {"--portable"}, launcherEnv({{"KELMARO_NO_WINDOW", "1"}, {"KELMARO_PORT", std::to_string(port)}}));
  setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_NE(c.waitAddress(), "") << c.err();
  std::vector<int> stalled;
  const std::string head = "POST /api/alive HTTP/1.1\r\n" + hostLine(port) + "Content-Length: 1000\r\n\r\n";
  for (int i = 0; i < 300; ++i) {
    int fd = connectLoopback(port);
    if (fd < 0) continue;
    // Every third connection (i = 0, 3, 6...) stays silent, and the others send a full header that
    // announces 1000 bytes. This covers both a stalled header and a stalled body.
    if (i % 3) send(fd, head.data(), head.size(), MSG_NOSIGNAL | MSG_DONTWAIT);  // a body that never comes
    stalled.push_back(fd);
  }
  // More than 200 open connections are over twice the launcher's 96 descriptors. With fewer the
  // limit might not be reached and the checks below would prove nothing.
  ASSERT_GT(stalled.size(), 200u);
  // Out of descriptors, the oldest connections make room: the signal is answered while the newest
  // stalled ones are still held (it did not wait for their 10 s limit), and every stalled one would
  // go after that limit anyway, long before the watchdog's 120 s.
  for (int i = 0; i < 5; ++i) {
    Response r = request(port, "POST", "/api/alive", 15s);
    EXPECT_EQ(r.status, 204) << i;
  }
  // The last connection opened is the last in line to make room, so finding it still open shows
  // that the signals got through by dropping older ones.
  EXPECT_FALSE(closedWithin(stalled.back(), 10ms)) << "the signal waited for the stalled connections to go";
  EXPECT_EQ(request(port, "GET", "/api/ping", 5s).body, kPingBody);
  EXPECT_TRUE(c.running());
  for (int fd : stalled) close(fd);
  c.terminate();
}

TEST(Process, WithoutADisplayItPrintsTheAddressInsteadOfOpeningAWindow) {
  TempDir t;
  fakeProgram(t, "chromium");
  int port = freePort();
  Child c(kBin, {"--portable"}, launcherEnv({{"KELMARO_PORT", std::to_string(port)}, {"PATH", t.path() + "/bin:/usr/bin:/bin"},
                                            {"FAKE_ARGS", t.path() + "/args"}}));
  EXPECT_EQ(c.waitAddress(), "http://127.0.0.1:" + std::to_string(port) + "/") << c.err();
  // The address may be printed before a wrongly started browser has written its arguments, so the
  // check for their absence waits a little.
  std::this_thread::sleep_for(200ms);
  EXPECT_NE(access((t.path() + "/args").c_str(), F_OK), 0) << "a browser was started";
}

TEST(Process, NoPortGivesTheStartUpErrorAndExitCode1) {
  int base = freePortBlock(3);
  std::vector<std::unique_ptr<ForeignServer>> taken;
  // Each server answers 200 but with a body other than the ping's, so the launcher cannot take it
  // for a running copy and has to go on through the range.
  for (int i = 0; i < 3; ++i) taken.push_back(std::make_unique<ForeignServer>(base + i, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nno"));
  Child all(kTestPorts, {"--portable"}, launcherEnv({{"KELMARO_TEST_PORTS", ports(base, 3)}, {"KELMARO_NO_WINDOW", "1"}}));
  EXPECT_EQ(all.wait(15s), 1);
  // The error names the last port of the range, base + 2, not the first one that failed.
  EXPECT_NE(all.err().find("Impossible de démarrer KELMARO DUDOD : listen tcp 127.0.0.1:" + std::to_string(base + 2) +
                           ": bind: Address already in use"),
            std::string::npos)
      << all.err();
  EXPECT_EQ(all.out(), "");

  // KELMARO_PORT taken: no range, no probe, the same error.
  Child forced(kBin, {"--portable"}, launcherEnv({{"KELMARO_PORT", std::to_string(base)}, {"KELMARO_NO_WINDOW", "1"}}));
  // `base` is still held by the first foreign server. The time allowed is shorter than above, as
  // there is a single port to try.
  EXPECT_EQ(forced.wait(5s), 1);
  EXPECT_NE(forced.err().find("Impossible de démarrer KELMARO DUDOD : listen tcp 127.0.0.1:" + std::to_string(base)), std::string::npos);
}

TEST(Process, SkipsAForeignPortAndServesTheNext) {
  int base = freePortBlock(3);
  // The status is 200 here as well, so only the body tells this server from a running launcher.
  ForeignServer foreign(base, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
  Child c(kTestPorts, {"--portable"}, launcherEnv({{"KELMARO_TEST_PORTS", ports(base, 3)}, {"KELMARO_NO_WINDOW", "1"}}));
  EXPECT_EQ(c.waitAddress(), "http://127.0.0.1:" + std::to_string(base + 1) + "/") << c.err();
}

TEST(Process, ASecondStartOpensAWindowOntoTheRunningCopy) {
  TempDir t;
  fakeProgram(t, "chromium");
  // The space and the accented letter check that the profile path reaches the browser whole, as
  // one argument.
  std::string home = t.dir("home/Zoé Mar");
  int base = freePortBlock(3);
  // The first copy opens no window, so the argument file can come only from the second start.
  Child first(kTestPorts, {"--portable"}, launcherEnv({{"KELMARO_TEST_PORTS", ports(base, 3)}, {"KELMARO_NO_WINDOW", "1"}}));
  ASSERT_EQ(first.waitAddress(), "http://127.0.0.1:" + std::to_string(base) + "/") << first.err();

  Child second(kTestPorts, {"--portable"},
               launcherEnv({{"KELMARO_TEST_PORTS", ports(base, 3)}, {"DISPLAY", ":9"}, {"HOME", home},
                            {"PATH", t.path() + "/bin:/usr/bin:/bin"}, {"FAKE_ARGS", t.path() + "/args"}}));
  EXPECT_EQ(second.wait(10s), 0) << second.err();
  EXPECT_EQ(second.out(), "");
  std::string args = waitForFile(t.path() + "/args", 5s);
  // The list is compared in full, order included, so any change to the launcher's browser flags
  // must be made here too. Chromium refuses to run as root with its sandbox on, hence the extra
  // last flag in that case.
  std::string want = "--app=http://127.0.0.1:" + std::to_string(base) + "/\n"
                     "--user-data-dir=" + home + "/.local/share/KelmaroSound/Fenetre\n"
                     "--no-first-run\n--no-default-browser-check\n--autoplay-policy=no-user-gesture-required\n"
                     "--disable-background-timer-throttling\n--disable-renderer-backgrounding\n"
                     "--disable-backgrounding-occluded-windows\n--disable-features=Translate,msEdgeSidebarV2,msHubApps\n"
                     "--start-maximized\n" + std::string(geteuid() == 0 ? "--no-sandbox\n" : "");
  EXPECT_EQ(args, want);
  // The second start listened nowhere: the next port is still free.
  PortHolder next(base + 1);
  // Holding base + 1 works only if the second start did not fall through to the next port of the
  // range.
  EXPECT_TRUE(next.held());
  EXPECT_TRUE(first.running());
}

TEST(Process, ASecondStartWithoutADisplayPrintsTheRunningCopysAddress) {
  TempDir t;
  fakeProgram(t, "chromium");
  int base = freePortBlock(2);
  Child first(kTestPorts, {"--portable"}, launcherEnv({{"KELMARO_TEST_PORTS", ports(base, 2)}, {"KELMARO_NO_WINDOW", "1"}}));
  ASSERT_EQ(first.waitAddress(), "http://127.0.0.1:" + std::to_string(base) + "/") << first.err();
  Child second(kTestPorts, {"--portable"}, launcherEnv({{"KELMARO_TEST_PORTS", ports(base, 2)}, {"PATH", t.path() + "/bin:/usr/bin:/bin"},
                                                        {"FAKE_ARGS", t.path() + "/args"}}));
  EXPECT_EQ(second.wait(10s), 0);
  EXPECT_EQ(second.out(), "KELMARO DUDOD sur http://127.0.0.1:" + std::to_string(base) + "/\n");
  EXPECT_NE(access((t.path() + "/args").c_str(), F_OK), 0) << "a browser was started";
}

TEST(Process, AClosedWindowEndsTheLauncherAfter25sWithoutSignal) {
  TempDir t;
  fakeProgram(t, "chromium");  // ends at once, as a browser handing over to one already open
  int port = freePort();
  auto t0 = std::chrono::steady_clock::now();
  Child c(kBin, {"--portable"}, launcherEnv({{"KELMARO_PORT", std::to_string(port)}, {"DISPLAY", ":9"}, {"HOME", t.path()},
                                            {"PATH", t.path() + "/bin:/usr/bin:/bin"}, {"FAKE_ARGS", t.path() + "/args"}}));
  // The arguments prove that the window was opened; only then do the signals start.
  EXPECT_NE(waitForFile(t.path() + "/args", 5s), "");
  // Signals keep it alive past the 25 s rule for as long as they come...
  for (int i = 0; i < 3; ++i) {
    // Signals go out at about 0, 10 and 20 s, and the loop ends at about 30 s. The launcher would
    // be past 25 s by then if just the first signal had counted.
    EXPECT_EQ(request(port, "POST", "/api/alive").status, 204);
    std::this_thread::sleep_for(10s);
  }
  // The loop ends with a 10 s sleep after its last signal. A sleep does not end early, so this
  // time is at or after the real signal, and the wait measured below is not overstated.
  auto lastBeat = std::chrono::steady_clock::now() - 10s;
  EXPECT_TRUE(c.running());
  // ...then it ends at the first check past 25 s after the last one.
  // (the exact check times are the watchdog test's; here only: not before 25 s, and by itself)
  EXPECT_EQ(c.wait(60s), 0) << c.err();
  auto after = std::chrono::steady_clock::now() - lastBeat;
  EXPECT_GT(after, 25s);
  EXPECT_EQ(c.out(), "");
  (void)t0;
}

TEST(Process, ABrowserThatCannotStartIsFatal) {
  TempDir t;
  // The test's bin directory comes first on PATH, so this file is found ahead of an installed
  // browser. A browser that is found but fails to start ends the launcher with code 1; there is no
  // fallback to the opener or to printing the address.
  t.file("bin/chromium", "not a program");  // found (a file), but not executable
  int port = freePort();
  Child c(kBin, {"--portable"}, launcherEnv({{"KELMARO_PORT", std::to_string(port)}, {"DISPLAY", ":9"}, {"HOME", t.path()},
                                            {"PATH", t.path() + "/bin:/usr/bin:/bin"}}));
  EXPECT_EQ(c.wait(10s), 1);
  EXPECT_NE(c.err().find("Impossible d'ouvrir la fenêtre : "), std::string::npos) << c.err();
}

TEST(Process, WithoutABrowserTheDefaultOpenerGetsThePage) {
  TempDir t;
  // PATH holds the test's own directory alone, so a browser installed on the machine cannot be
  // picked instead of the opener.
  fakeProgram(t, "xdg-open");
  int port = freePort();
  Child c(kBin, {"--portable"}, launcherEnv({{"KELMARO_PORT", std::to_string(port)}, {"DISPLAY", ":9"}, {"HOME", t.path()},
                                            {"PATH", t.path() + "/bin"}, {"FAKE_ARGS", t.path() + "/args"}}));
  // The opener gets the bare address as its single argument, without the browser's flags.
  EXPECT_EQ(waitForFile(t.path() + "/args", 5s), "http://127.0.0.1:" + std::to_string(port) + "/\n") << c.err();
  // The fake opener exits at once. The pause gives the launcher time to notice, and it must keep
  // serving all the same.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(c.running());
  EXPECT_EQ(request(port, "GET", "/api/ping").body, kPingBody);
}

TEST(Process, WithNeitherBrowserNorOpenerItPrintsTheAddress) {
  TempDir t;
  t.dir("bin");  // PATH holds no browser and no xdg-open
  int port = freePort();
  Child c(kBin, {"--portable"}, launcherEnv({{"KELMARO_PORT", std::to_string(port)}, {"DISPLAY", ":9"}, {"HOME", t.path()},
                                            {"PATH", t.path() + "/bin"}}));
  const std::string url = c.waitAddress();
  EXPECT_EQ(url, "http://127.0.0.1:" + std::to_string(port) + "/") << c.err();
  EXPECT_EQ(c.out(), "KELMARO DUDOD sur " + url + "\n");
  // Printing the address does not end the launcher: it stays up and serves, so the user can open
  // the page by hand.
  EXPECT_TRUE(c.running());
  EXPECT_EQ(request(port, "GET", "/api/ping").body, kPingBody);
}
