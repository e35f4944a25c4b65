// Port choice and the running-copy test, over real loopback sockets with private port ranges.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "entry.h"
#include "fixture.h"
#include "support.h"

using namespace ktest;

namespace {

// Clears the variable on both sides of a test: a value from the calling shell cannot reach it, and
// one it sets is removed even when a failed ASSERT leaves the body early.
struct NoForcedPort {
  NoForcedPort() { unsetenv("KELMARO_PORT"); }
  ~NoForcedPort() { unsetenv("KELMARO_PORT"); }
};

// The second bound is the last port itself, not one past it: range(base, 3) covers base, base + 1
// and base + 2.
kelmaro::PortRange range(int base, int count) { return {base, base + count - 1}; }

// A complete answer with `body`.
std::string okReply(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

// With nothing in the way the search stops at the first port, and the socket's real port has to
// agree with the one reported.
TEST(Listen, TakesTheFirstFreePortOfTheRange) {
  NoForcedPort clean;
  int base = freePortBlock(3);
  kelmaro::Listening l = kelmaro::listenPorts(range(base, 3));
  ASSERT_TRUE(l.socket);
  EXPECT_EQ(l.port, base);
  EXPECT_EQ(kelmaro::listenerPort(*l.socket), base);
  EXPECT_EQ(l.failure, std::nullopt);
  EXPECT_EQ(kelmaro::pageAddress(l.port), "http://127.0.0.1:" + std::to_string(base) + "/");
}

// Each case occupies the first port of a pair with something that is not a running copy, so the
// search has to move on to base + 1.
TEST(Listen, SkipsForeignProgramsOfEveryKind) {
  NoForcedPort clean;
  struct Case {
    const char* what;
    std::string reply;
    bool silent;
  } cases[] = {
      {"plain listener, nothing accepted", "", false},
      {"other text", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world", false},
      {"our name, too short", "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\nKELMARO DUDO", false},
      {"our name, not at the start", okReply(" " + kPingBody), false},
      {"lower case", okReply("kelmaro dudod " + std::string(kelmaro::kVersion)), false},
      {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n", false},
      {"no answer within 2 s", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int base = freePortBlock(2);
    std::unique_ptr<ForeignServer> foreign;
    std::unique_ptr<PortHolder> holder;
    // An empty reply stands for two cases, told apart by the flag: a holder that just keeps the
    // port, or a server that stays silent.
    if (c.reply.empty() && !c.silent) holder = std::make_unique<PortHolder>(base);
    else foreign = std::make_unique<ForeignServer>(base, c.reply, c.silent);
    auto t0 = std::chrono::steady_clock::now();
    kelmaro::Listening l = kelmaro::listenPorts(range(base, 2));
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(l.socket);
    EXPECT_EQ(l.port, base + 1);
    // A silent peer is given its 2 s before the next port is tried (a busy machine only adds to it).
    if (c.silent) {
      EXPECT_GE(took, 1900ms);
    }
  }
}

// Three ports in a row: a foreign holder, a running copy, a free one. The search must pass the
// first and stop at the second, reporting its port with neither a socket nor a failure, which is
// how a caller can tell this outcome from the others.
TEST(Listen, FindsARunningCopyAndDoesNotListen) {
  NoForcedPort clean;
  int base = freePortBlock(3);
  kelmaro::ListenerPtr ours = kelmaro::listenLoopback(base + 1).listener;
  ASSERT_TRUE(ours);
  kelmaro::App app(kelmaro::testTree());
  kelmaro::serve(app, std::move(ours));
  PortHolder foreign(base);

  kelmaro::Listening l = kelmaro::listenPorts(range(base, 3));
  EXPECT_FALSE(l.socket);
  EXPECT_EQ(l.port, base + 1);
  EXPECT_EQ(l.failure, std::nullopt);
  // Nothing was taken after the copy's port.
  PortHolder after(base + 2);
  // Holding base + 2 now succeeds only if the search left it alone.
  EXPECT_TRUE(after.held());
}

TEST(Listen, AllPortsTakenGivesTheLastError) {
  NoForcedPort clean;
  int base = freePortBlock(4);
  // The servers live in the vector until the test ends, so no port comes free during the search.
  std::vector<std::unique_ptr<ForeignServer>> taken;
  for (int i = 0; i < 4; ++i)
    taken.push_back(std::make_unique<ForeignServer>(base + i, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"));
  kelmaro::Listening l = kelmaro::listenPorts(range(base, 4));
  EXPECT_FALSE(l.socket);
  // With the whole range taken no port is reported, and the failure names the last one tried: base
  // + 3 for four ports.
  EXPECT_EQ(l.port, 0);
  EXPECT_EQ(l.failure, "listen tcp 127.0.0.1:" + std::to_string(base + 3) + ": bind: Address already in use");
}

// A forced value either gives exactly that port or fails. The range stays free throughout, so a
// wrong fallback to it would show up as a socket where an error is expected.
TEST(Listen, ForcedPortIsTakenAsIsWithoutProbe) {
  NoForcedPort clean;
  int base = freePortBlock(2);
  int forced = freePort();
  const std::string p = std::to_string(forced);
  // The message quotes the value as it was set, outer blanks included, with two changes the table
  // checks: a line break is shown as a question mark, and sixty nines are cut to forty and an
  // ellipsis.
  auto wrong = [](const std::string& shown) {
    return "KELMARO_PORT vaut « " + shown + " », ce n'est pas un numéro de port (un nombre entier de 0 à 65535)";
  };
  // Accepted are decimal digits with leading zeros and with blanks or tabs around them. Signs,
  // inner blanks, hexadecimal, exponents, full-width digits, blanks alone and numbers above 65535
  // are errors.
  struct Case {
    std::string value;
    int port;           // the port served; 0: one the system chose; -1: the error below
    std::string error;
  } cases[] = {
      {p, forced, ""},
      {"  " + p, forced, ""},
      {p + " ", forced, ""},
      {"\t" + p + "\t", forced, ""},
      {"00" + p, forced, ""},
      {"0", 0, ""},
      {"abc", -1, wrong("abc")},
      {"0x10", -1, wrong("0x10")},
      {p + "abc", -1, wrong(p + "abc")},
      {"  " + p + "xyz", -1, wrong("  " + p + "xyz")},
      {"+" + p, -1, wrong("+" + p)},
      {"-1", -1, wrong("-1")},
      {"48 121", -1, wrong("48 121")},
      {"   ", -1, wrong("   ")},
      {"4.8e4", -1, wrong("4.8e4")},
      {"65536", -1, wrong("65536")},
      {"70000", -1, wrong("70000")},
      {"99999999999999999999999", -1, wrong("99999999999999999999999")},
      {"１２３", -1, wrong("１２３")},
      {"12\n34", -1, wrong("12?34")},
      {std::string(60, '9'), -1, wrong(std::string(40, '9') + "…")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    setenv("KELMARO_PORT", c.value.c_str(), 1);
    kelmaro::Listening l = kelmaro::listenPorts(range(base, 2));
    if (c.port < 0) {
      EXPECT_FALSE(l.socket);
      EXPECT_EQ(l.failure, c.error);
      continue;
    }
    ASSERT_TRUE(l.socket) << l.failure.value_or("");
    EXPECT_EQ(l.failure, std::nullopt);
    EXPECT_EQ(kelmaro::listenerPort(*l.socket), l.port);
    // For "0" the number cannot be known beforehand, so the test only asks for a real one; the
    // check above has already matched it to the socket.
    if (c.port) EXPECT_EQ(l.port, c.port);
    else EXPECT_GT(l.port, 0);
  }

  // An empty value is no value: the range is used.
  setenv("KELMARO_PORT", "", 1);
  kelmaro::Listening inRange = kelmaro::listenPorts(range(base, 2));
  ASSERT_TRUE(inRange.socket);
  EXPECT_EQ(inRange.port, base);
  // Frees base again: the failure below then cannot come from a full range, only from the forced
  // port being refused a substitute.
  inRange.socket.reset();

  // Taken, even by a running copy: the error, no probe and no other port.
  TreeServer copy = startTreeServer();
  setenv("KELMARO_PORT", std::to_string(copy.port).c_str(), 1);
  kelmaro::Listening l = kelmaro::listenPorts(range(base, 2));
  EXPECT_FALSE(l.socket);
  // Unlike an exhausted range, which reports 0, a taken forced port is still reported along with
  // the error.
  EXPECT_EQ(l.port, copy.port);
  EXPECT_EQ(l.failure, "listen tcp 127.0.0.1:" + std::to_string(copy.port) + ": bind: Address already in use");
}

// The name is 13 bytes long, and a reply counts as ours as soon as its body starts with them,
// whatever the status, the framing or the rest. The chunked case splits the name 7 + 6, so the
// probe must keep reading after the first piece; the cut one sends 15 of 50 promised bytes, and
// those still count.
TEST(IsOurs, ReadsAtMostSixtyFourBytesAndLooksOnlyAtThePrefix) {
  struct Case {
    const char* what;
    std::string reply;
    bool ours;
  } cases[] = {
      {"our ping", okReply(kPingBody), true},
      {"exactly the name", "HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\nKELMARO DUDOD", true},
      {"any status", "HTTP/1.1 500 Oops\r\nContent-Length: 17\r\n\r\nKELMARO DUDOD 9.9", true},
      {"close-delimited body", "HTTP/1.0 200 OK\r\n\r\nKELMARO DUDOD 0.1", true},
      {"long body", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nKELMARO DUDOD " + std::string(99986, 'x'), true},
      {"chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7\r\nKELMARO\r\n6\r\n DUDOD\r\n0\r\n\r\n", true},
      {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nKELMARO DUDOD 1", true},
      {"12 bytes", "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\nKELMARO DUDO", false},
      {"other text", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false},
      {"empty", "HTTP/1.1 204 No Content\r\n\r\n", false},
      {"not HTTP", kPingBody + "\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Port 0 lets the system choose, so the probe has to ask the server for its number.
    ForeignServer s(0, c.reply);
    EXPECT_EQ(kelmaro::isOurs(s.port()), c.ours);
  }
  std::string body;
  ForeignServer big(0, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'K'));
  // The probe itself does not judge the body: true only means that a response header arrived. Of
  // the 1000 bytes sent, it keeps the 64 it was allowed.
  EXPECT_TRUE(kelmaro::probePing(big.port(), 2s, 64, body));
  EXPECT_EQ(body.size(), 64u);

  TreeServer copy = startTreeServer();
  EXPECT_TRUE(kelmaro::isOurs(copy.port));
  // Nobody listens there, so the connection fails and no answer is recorded.
  EXPECT_FALSE(kelmaro::isOurs(freePort()));  // refused
}
