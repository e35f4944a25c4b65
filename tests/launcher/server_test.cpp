// The route table with its Host and Origin guards, the static handler and the transport, over
// real loopback sockets.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "fixture.h"
#include "routes.h"
#include "support.h"

using namespace ktest;

namespace {

// One request and the reply expected for it. Redirect rows leave both `body` and `file` null, and
// the test doesn't compare their bodies.
struct RouteCase {
  const char* method;
  const char* target;
  int status;
  const char* type;     // Content-Type, "" for none
  const char* cache;    // Cache-Control, "" for none
  const char* body;     // exact body, nullptr: the tree file named by `file`
  const char* file;
  const char* location;
};

const RouteCase kRoutes[] = {
    {"GET", "/api/ping", 200, "text/plain; charset=utf-8", "", kPingBody.c_str(), nullptr, ""},
    {"POST", "/api/ping", 200, "text/plain; charset=utf-8", "", kPingBody.c_str(), nullptr, ""},
    {"DELETE", "/api/ping", 200, "text/plain; charset=utf-8", "", kPingBody.c_str(), nullptr, ""},
    {"GET", "/api/alive", 204, "", "", "", nullptr, ""},
    {"POST", "/api/alive", 204, "", "", "", nullptr, ""},
    {"OPTIONS", "/api/alive", 204, "", "", "", nullptr, ""},
    {"GET", "/", 200, "text/html; charset=utf-8", "no-store", nullptr, "index.html", ""},
    {"GET", "/?x=1", 200, "text/html; charset=utf-8", "no-store", nullptr, "index.html", ""},
    {"GET", "/index.html", 301, "", "no-store", nullptr, nullptr, "/"},
    {"GET", "/index.html?v=2", 301, "", "no-store", nullptr, nullptr, "/?v=2"},
    {"GET", "/sub/index.html", 301, "", "no-store", nullptr, nullptr, "/sub/"},
    {"GET", "/sub/", 200, "text/html; charset=utf-8", "", nullptr, "sub/index.html", ""},
    {"GET", "/sub", 301, "", "", nullptr, nullptr, "/sub/"},
    {"GET", "/style.css?v=lib1", 200, "text/css; charset=utf-8", "", nullptr, "style.css", ""},
    {"POST", "/style.css", 200, "text/css; charset=utf-8", "", nullptr, "style.css", ""},
    {"GET", "/js/app.js", 200, "text/javascript; charset=utf-8", "", nullptr, "js/app.js", ""},
    {"GET", "/js/worklet.js?v=3", 200, "text/javascript; charset=utf-8", "", nullptr, "js/worklet.js", ""},
    {"GET", "/logo.png", 200, "image/png", "", nullptr, "logo.png", ""},
    {"GET", "/sounds/blip.mp3", 200, "audio/mpeg", "", nullptr, "sounds/blip.mp3", ""},
    {"GET", "/with%20space.txt", 200, "text/plain; charset=utf-8", "", nullptr, "with space.txt", ""},
    {"GET", "/api/alive/", 404, "text/plain; charset=utf-8", "", "404 page not found\n", nullptr, ""},
    {"GET", "/api/other", 404, "text/plain; charset=utf-8", "", "404 page not found\n", nullptr, ""},
    {"GET", "/missing.js", 404, "text/plain; charset=utf-8", "", "404 page not found\n", nullptr, ""},
    {"GET", "/missing.html", 404, "text/plain; charset=utf-8", "no-store", "404 page not found\n", nullptr, ""},
    {"GET", "/js/", 404, "text/plain; charset=utf-8", "", "404 page not found\n", nullptr, ""},
    {"GET", "/.hidden", 404, "text/plain; charset=utf-8", "", "404 page not found\n", nullptr, ""},
};

// The guards in front of the table, each sent with every route: the Host must name the launcher
// as it hands itself out, and every Origin must be its own page's.
struct GuardCase {
  std::string headers;  // the Host line (none: no Host at all) and any Origin lines
  int status;           // 0: the route's own answer
  const char* body;     // the refusal's body
};

std::vector<GuardCase> guardCases(int port) {
  const std::string p = std::to_string(port), other = std::to_string(port + 1);
  const std::string own = "Host: 127.0.0.1:" + p + "\r\n";
  const char* misdirected = "421 misdirected request\n";
  const char* forbidden = "403 forbidden\n";
  return {
      {own, 0, ""},
      {"Host: localhost:" + p + "\r\n", 0, ""},
      {"Host: LocalHost:" + p + "\r\n", 0, ""},
      {"Host: evil.example:" + p + "\r\n", 421, misdirected},  // a foreign name rebound to 127.0.0.1
      {"Host: 127.0.0.1\r\n", 421, misdirected},
      {"Host: 127.0.0.1:" + other + "\r\n", 421, misdirected},
      {"Host: 127.0.0.1:" + p + ".evil.example\r\n", 421, misdirected},
      {"Host: x127.0.0.1:" + p + "\r\n", 421, misdirected},
      {"", 421, misdirected},
      {own + "Origin: http://127.0.0.1:" + p + "\r\n", 0, ""},
      {own + "Origin: http://localhost:" + p + "\r\n", 0, ""},
      {own + "Origin: http://LocalHost:" + p + "\r\n", 0, ""},
      {own + "Origin: https://evil.example\r\n", 403, forbidden},
      {own + "Origin: http://evil.example:" + p + "\r\n", 403, forbidden},
      {own + "Origin: null\r\n", 403, forbidden},
      {own + "Origin: \r\n", 403, forbidden},
      {own + "Origin: https://127.0.0.1:" + p + "\r\n", 403, forbidden},
      {own + "Origin: http://127.0.0.1:" + other + "\r\n", 403, forbidden},
      {own + "Origin: http://127.0.0.1\r\n", 403, forbidden},
      {own + "Origin: http://127.0.0.1:" + p + "/\r\n", 403, forbidden},
      {own + "Origin: http://127.0.0.1:" + p + ".evil.example\r\n", 403, forbidden},
      {own + "Origin: http://x127.0.0.1:" + p + "\r\n", 403, forbidden},
      {own + "Origin: http://127.0.0.1:" + p + "\r\nOrigin: https://evil.example\r\n", 403, forbidden},
      // A foreign name is misdirected before its Origin is looked at.
      {"Host: evil.example:" + p + "\r\nOrigin: http://evil.example:" + p + "\r\n", 421, misdirected},
  };
}

// Runs `signal` on an app whose fake clock stands at 100 s, then its watchdog: the answer, and the
// checks until the watchdog ended (counted from a signal at 100 s the first past 120 s is 41 x 3 s,
// from the start at 0 it is 7).
std::pair<kelmaro::Reply, int> signalAt100s(const std::function<kelmaro::Reply(kelmaro::App&)>& signal) {
  kelmaro::Clock::time_point t{};
  int checks = 0;
  kelmaro::App app(kelmaro::testTree(), [&t] { return t; }, [&](kelmaro::Clock::duration d) {
    t += d;
    ++checks;
  });
  t += std::chrono::seconds(100);
  kelmaro::Reply r = signal(app);
  app.watchdog();
  return {r, checks};
}

// A name missing from the tree gives a marker text, so the comparison fails with a readable
// message instead of following a null pointer.
std::string treeFile(const char* name) {
  const kelmaro::EmbeddedFile* f = kelmaro::testTree().find(name);
  return f ? std::string(f->data()) : "<missing " + std::string(name) + ">";
}

}  // namespace

void expectRoute(const Response& r, const RouteCase& c) {
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.header("content-type"), c.type);
  EXPECT_EQ(r.header("cache-control"), c.cache);
  EXPECT_EQ(r.header("location"), c.location);
  EXPECT_FALSE(r.has("last-modified"));
  if (c.status == 301) return;  // a redirect row names no body
  EXPECT_EQ(r.body, c.body ? std::string(c.body) : treeFile(c.file));
}

TEST(Routes, TableOverLoopback) {
  TreeServer s = startTreeServer();
  ASSERT_GT(s.port, 0);
  for (const RouteCase& c : kRoutes) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Response r = request(s.port, c.method, c.target);
    ASSERT_TRUE(r.ok);
    expectRoute(r, c);
  }
}

// Every guard row in front of every route row: a refusal is the same on each route, and a
// request that passes gets the route's own answer.
TEST(Routes, ForeignHostsAndOriginsAreRefusedOnEveryRoute) {
  TreeServer s = startTreeServer();
  ASSERT_GT(s.port, 0);
  for (const GuardCase& g : guardCases(s.port)) {
    for (const RouteCase& c : kRoutes) {
      SCOPED_TRACE(g.headers + c.method + " " + c.target);
      int fd = connectLoopback(s.port);
      Response r = ktest::exchange(fd, std::string(c.method) + " " + c.target + " HTTP/1.1\r\n" + g.headers + "Connection: close\r\n\r\n");
      close(fd);
      ASSERT_TRUE(r.ok);
      if (!g.status) {
        expectRoute(r, c);
        continue;
      }
      EXPECT_EQ(r.status, g.status);
      EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r.body, g.body);
      EXPECT_FALSE(r.has("location"));
      EXPECT_FALSE(r.has("access-control-allow-origin"));
    }
  }
}

TEST(Routes, HeadSendsLengthWithoutBody) {
  TreeServer s = startTreeServer();
  Response r = request(s.port, "HEAD", "/style.css");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 200);
  // HEAD announces the length that GET would send, though no byte of the file follows.
  EXPECT_EQ(r.header("content-length"), std::to_string(treeFile("style.css").size()));
  EXPECT_EQ(r.body, "");
}

TEST(Routes, AliveIsTheLifeSignalAndIgnoresItsBody) {
  for (const char* method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    auto [r, checks] = signalAt100s([&](kelmaro::App& app) { return kelmaro::route(app, method, "/api/alive"); });
    EXPECT_EQ(r.status, 204);
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(checks, 41);
  }

  TreeServer s = startTreeServer();
  int fd = connectLoopback(s.port);
  Response r = ktest::exchange(fd, "POST /api/alive HTTP/1.1\r\n" + hostLine(s.port) + "Content-Length: 5\r\n\r\nhello");
  EXPECT_EQ(r.status, 204);
  // The body was consumed: the connection goes on with the next request.
  Response ping = ktest::exchange(fd, "GET /api/ping HTTP/1.1\r\n" + hostLine(s.port) + "\r\n");
  EXPECT_EQ(ping.body, kPingBody);
  close(fd);
}

TEST(Routes, KeepAliveServesManyRequestsOnOneConnection) {
  TreeServer s = startTreeServer();
  int fd = connectLoopback(s.port);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 50; ++i) {
    Response r = ktest::exchange(fd, "GET /js/app.js HTTP/1.1\r\n" + hostLine(s.port) + "\r\n");
    // Stops at the first failure, since later requests on a broken connection would only repeat
    // it.
    ASSERT_TRUE(r.ok) << i;
    ASSERT_EQ(r.body, treeFile("js/app.js"));
  }
  close(fd);
}

// Raw request targets that try to leave the tree or smuggle another path in.
TEST(StaticHandler, BadPathsAnswer404) {
  // Dot segments plain and encoded, encoded slashes, backslashes, NUL bytes, empty segments,
  // broken percent escapes, and a slash after a file name. Several would name a real file once
  // tidied up, such as /sub/../index.html; they must be refused, not tidied.
  const char* targets[] = {
      "/../index.html",          "/sub/../index.html",      "/%2e%2e/index.html",   "/%2E%2E/%2e%2e/etc/passwd",
      "/sub/%2e%2e/style.css",   "/js%2fapp.js",            "/js%2Fapp.js",         "/..%2fstyle.css",
      "/js\\app.js",             "/js%5capp.js",            "/style.css%00",        "/style.css%00.png",
      "/./style.css",            "//style.css",             "/js//app.js",          "/%",
      "/%zz",                    "/style.css%",             "/../../../../etc/passwd", "/..",
      "/%2e%2e",                 "/sub/..",                 "/index.html/",         "/style.css/",
  };
  TreeServer s = startTreeServer();
  for (const char* t : targets) {
    SCOPED_TRACE(t);
    Response r = request(s.port, "GET", t);
    ASSERT_TRUE(r.ok);
    // A redirect to a cleaned path would fail here as well: the only accepted answer is 404 with
    // the usual text.
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found\n");
  }
  // A NUL byte sent as such never reaches a file either.
  int fd = connectLoopback(s.port);
  Response r = ktest::exchange(fd, std::string("GET /style.css\0x HTTP/1.1\r\n", 28) + hostLine(s.port) + "\r\n", 3s);
  // Closing the connection, 400 and 404 are all accepted; what counts is the next check, that no
  // stylesheet text comes back.
  EXPECT_TRUE(!r.ok || r.status == 404 || r.status == 400);
  EXPECT_EQ(r.body.find("color"), std::string::npos);
  close(fd);
}

// The path arrives without its leading slash and is decoded segment by segment. Only segments that
// are exactly "." or ".." are refused, so "..a/b" and "a..b" pass. An empty path is valid and
// stands for the root. Escapes need two hex digits: "%41" gives "A", while "%4" and "%g0" fail.
TEST(StaticHandler, TreePathDecoding) {
  struct Case {
    const char* raw;
    bool ok;
    const char* out;
  } cases[] = {
      {"", true, ""},           {"a/b.js", true, "a/b.js"},     {"with%20space.txt", true, "with space.txt"},
      {"sub/", true, "sub/"},   {"%41", true, "A"},             {"a/../b", false, ""},
      {"..", false, ""},        {".", false, ""},               {"a/.", false, ""},
      {"a//b", false, ""},      {"a%2fb", false, ""},           {"a\\b", false, ""},
      {"a%5Cb", false, ""},     {"a%00", false, ""},            {"%2e%2e/x", false, ""},
      {"%", false, ""},         {"%4", false, ""},              {"%g0", false, ""},
      {"..a/b", true, "..a/b"}, {"a..b", true, "a..b"},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(kelmaro::treePath(c.raw, out), c.ok) << c.raw;
    // The output is compared on success alone; nothing is promised about it after a refusal.
    if (c.ok) {
      EXPECT_EQ(out, c.out) << c.raw;
    }
  }
}

TEST(Server, ListensOnLoopbackOnly) {
  TreeServer s = startTreeServer();
  // Any other local address of this machine must refuse: try the host's own non-loopback
  // addresses through a UDP "connect" that reveals the outgoing interface.
  int u = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in out{};
  out.sin_family = AF_INET;
  // The port number has no effect: connecting a UDP socket sends no packet, it only makes the
  // system choose a route and a local address.
  out.sin_port = htons(9);
  out.sin_addr.s_addr = htonl(0x08080808);
  std::string other;
  // A machine with no route out fails here, and this half of the test is skipped rather than
  // failed.
  if (connect(u, reinterpret_cast<sockaddr*>(&out), sizeof out) == 0) {
    sockaddr_in me{};
    socklen_t len = sizeof me;
    getsockname(u, reinterpret_cast<sockaddr*>(&me), &len);
    // Shifting by 24 leaves the first part of the address, which is 127 for loopback; ntohl is
    // needed first, as the address is stored in network order. An address of zero means none was
    // chosen.
    if ((ntohl(me.sin_addr.s_addr) >> 24) != 127 && me.sin_addr.s_addr != 0) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      // Reuses the address just found with the server's port, giving the point another machine
      // would connect to.
      me.sin_port = htons(static_cast<uint16_t>(s.port));
      EXPECT_NE(connect(fd, reinterpret_cast<sockaddr*>(&me), sizeof me), 0) << "served on a non-loopback address";
      close(fd);
    }
  }
  close(u);
  // 127.0.0.2 is loopback too, but not the address listened on.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(s.port));
  a.sin_addr.s_addr = htonl(0x7f000002);
  EXPECT_NE(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  close(fd);
  // Shows that the refusals came from the address and not from a server that had stopped.
  EXPECT_EQ(request(s.port, "GET", "/api/ping").status, 200);
}

TEST(Server, HeadersSlowerThanTheLimitAreDropped) {
  // The real 10 s limit: a header still unfinished after it loses its connection...
  TreeServer s = startTreeServer();
  int slow = connectLoopback(s.port);
  ASSERT_GE(slow, 0);
  send(slow, "GET /api/ping HTTP/1.1\r\nHost: x\r\n", 33, MSG_NOSIGNAL);
  auto t0 = std::chrono::steady_clock::now();
  // ...and one that trickles in but completes within it is answered.
  int trickle = connectLoopback(s.port);
  std::string req = "GET /api/ping HTTP/1.1\r\n" + hostLine(s.port) + "\r\n";
  for (char c : req) {
    send(trickle, &c, 1, MSG_NOSIGNAL);
    std::this_thread::sleep_for(100ms);
  }
  Response ok = ktest::exchange(trickle, "");
  EXPECT_EQ(ok.body, kPingBody);
  close(trickle);

  EXPECT_FALSE(closedWithin(slow, 9s - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)));
  // Dropped by the server's own timer: never before the limit, a little after it on a busy machine.
  EXPECT_TRUE(closedWithin(slow, 30s));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 9900ms);
  close(slow);
}

TEST(Server, IdleAndHalfOpenClientsNeverStarveTheLifeSignal) {
  TreeServer s = startTreeServer();
  std::vector<int> idle;
  // A browser's six keep-alive connections, idle after one request each...
  for (int i = 0; i < 6; ++i) {
    int fd = connectLoopback(s.port);
    ASSERT_TRUE(ktest::exchange(fd, "GET /style.css HTTP/1.1\r\n" + hostLine(s.port) + "\r\n").ok);
    idle.push_back(fd);
  }
  // ...plus clients that connect and send nothing, or half a header.
  for (int i = 0; i < 16; ++i) {
    int fd = connectLoopback(s.port);
    if (i % 2) send(fd, "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL);
    idle.push_back(fd);
  }
  // Each is answered while every one of them is still connected: none waited for an idle client to go.
  for (int i = 0; i < 20; ++i) {
    Response r = request(s.port, "POST", "/api/alive", 10s);
    EXPECT_EQ(r.status, 204);
  }
  for (int fd : idle) EXPECT_FALSE(closedWithin(fd, 10ms)) << "an idle client was dropped before the signals were answered";
  // Many at once, each on its own connection.
  std::vector<std::thread> ts;
  std::atomic<int> good{0};
  for (int i = 0; i < 32; ++i)
    ts.emplace_back([&] {
      if (request(s.port, "GET", "/api/alive", 3s).status == 204) ++good;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(good, 32);
  for (int fd : idle) close(fd);
}

TEST(Routes, AForeignLifeSignalKeepsNothingAlive) {
  const int port = 47831;
  const std::string own = "http://127.0.0.1:" + std::to_string(port);
  const std::string ownHost = "127.0.0.1:" + std::to_string(port);
  struct Case {
    std::string host;
    std::vector<std::string> origins;
    int status;
    int checks;  // watchdog checks: 41 when the signal counted, 7 when not
  } cases[] = {
      {ownHost, {}, 204, 41},
      {"localhost:" + std::to_string(port), {}, 204, 41},
      {ownHost, {own}, 204, 41},
      {ownHost, {"https://evil.example"}, 403, 7},
      {ownHost, {own, "null"}, 403, 7},
      {"evil.example:" + std::to_string(port), {}, 421, 7},
      {"", {}, 421, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + " " + (c.origins.empty() ? "no Origin" : c.origins.back()));
    kelmaro::Request req;
    req.method = "POST";
    req.target = "/api/alive";
    req.host = c.host;
    for (const std::string& o : c.origins) req.origins.push_back(o);
    auto [r, checks] = signalAt100s([&](kelmaro::App& app) { return kelmaro::answer(app, port, req); });
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(checks, c.checks);
  }
}

TEST(Server, StalledBodiesAndUnreadRepliesAreDropped) {
  TreeServer s = startTreeServer(1000ms);
  // A body announced and never sent...
  int body = connectLoopback(s.port);
  std::string head = "POST /api/alive HTTP/1.1\r\n" + hostLine(s.port) + "Content-Length: 1000\r\n\r\n0123456789";
  send(body, head.data(), head.size(), MSG_NOSIGNAL);
  // ...and a client that asks for far more than it reads, through a tiny window.
  int reader = socket(AF_INET, SOCK_STREAM, 0);
  int small = 2048;
  setsockopt(reader, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(s.port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(reader, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string one = "GET /logo.png HTTP/1.1\r\n" + hostLine(s.port) + "\r\n";
  constexpr int kAsked = 20000;  // about 24 MB of replies
  int sent = 0;
  auto t0 = std::chrono::steady_clock::now();
  while (sent < kAsked && std::chrono::steady_clock::now() - t0 < 3s) {
    if (send(reader, one.data(), one.size(), MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(one.size())) ++sent;
    else std::this_thread::sleep_for(1ms);
  }
  auto since = [&] { return std::chrono::steady_clock::now() - t0; };
  EXPECT_TRUE(closedWithin(body, 15s));
  // Then the life signal is answered as ever.
  EXPECT_EQ(request(s.port, "POST", "/api/alive").status, 204);
  std::this_thread::sleep_for(2500ms);
  // Read what was sent before the cut: far less than asked, and then the end of the connection.
  std::size_t got = 0;
  bool ended = false;
  while (since() < 20s) {
    pollfd p{reader, POLLIN, 0};
    if (poll(&p, 1, 3000) <= 0) break;
    char buf[65536];
    ssize_t n = recv(reader, buf, sizeof buf, 0);
    if (n <= 0) { ended = true; break; }
    got += static_cast<std::size_t>(n);
  }
  EXPECT_TRUE(ended);
  EXPECT_LT(got, static_cast<std::size_t>(sent) * 1181);
  close(body);
  close(reader);
}

TEST(Server, TakenPortGivesTheSystemsReason) {
  int port = freePort();
  PortHolder other(port);
  ASSERT_TRUE(other.held());
  kelmaro::Bound b = kelmaro::listenLoopback(port);
  EXPECT_EQ(b.listener, nullptr);
  EXPECT_EQ(b.failure, "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: Address already in use");
}

TEST(StaticHandler, SingleByteRanges) {
  TreeServer s = startTreeServer();
  const std::string css = treeFile("style.css");
  // Expected values are worked out from the file's size, so editing the stylesheet doesn't break
  // the table.
  const std::string n = std::to_string(css.size());
  // An end past the file is cut to its last byte, and "-4" means the last four bytes. A start at
  // the file's size, or a suffix of zero, can't be met and gives 416 with just the size. Several
  // ranges, another unit, a reversed range or one that can't be read are ignored: the whole file
  // comes with 200.
  struct Case {
    std::string range;
    int status;
    std::string contentRange;
    std::string body;
  } cases[] = {
      {"bytes=0-3", 206, "bytes 0-3/" + n, css.substr(0, 4)},
      {"bytes=5-", 206, "bytes 5-" + std::to_string(css.size() - 1) + "/" + n, css.substr(5)},
      {"bytes=-4", 206, "bytes " + std::to_string(css.size() - 4) + "-" + std::to_string(css.size() - 1) + "/" + n, css.substr(css.size() - 4)},
      {"bytes=0-999999", 206, "bytes 0-" + std::to_string(css.size() - 1) + "/" + n, css},
      {"bytes=" + n + "-", 416, "bytes */" + n, ""},
      {"bytes=-0", 416, "bytes */" + n, ""},
      {"bytes=0-1,3-4", 200, "", css},
      {"items=0-1", 200, "", css},
      {"bytes=5-2", 200, "", css},
      {"bytes=x-", 200, "", css},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    int fd = connectLoopback(s.port);
    Response r = ktest::exchange(fd, "GET /style.css HTTP/1.1\r\n" + hostLine(s.port) + "Range: " + c.range + "\r\nConnection: close\r\n\r\n");
    close(fd);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, c.status);
    // Rows answered with 200 expect "", so a whole reply must not carry this header.
    EXPECT_EQ(r.header("content-range"), c.contentRange);
    EXPECT_EQ(r.body, c.body);
    // Sent with every outcome, the 416 and the plain 200 included.
    EXPECT_EQ(r.header("accept-ranges"), "bytes");
  }
  // The page's routes ignore ranges.
  int fd = connectLoopback(s.port);
  Response ping = ktest::exchange(fd, "GET /api/ping HTTP/1.1\r\n" + hostLine(s.port) + "Range: bytes=0-2\r\n\r\n");
  close(fd);
  // The full text, although three bytes were asked for.
  EXPECT_EQ(ping.body, kPingBody);
}
