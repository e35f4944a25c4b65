// Helpers of the launcher tests: a raw HTTP client over real loopback sockets, foreign
// servers, free port blocks, child processes and temporary folders.
#pragma once
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "version.h"

namespace ktest {

using namespace std::chrono_literals;

// What /api/ping answers: the name a running copy is known by, a blank, the built version.
inline const std::string kPingBody = "KELMARO DUDOD " + std::string(kelmaro::kVersion);

struct Response {
  bool ok = false;  // a complete response was read
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool has(const std::string& name) const { return headers.count(name) > 0; }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// Connects to 127.0.0.1:port; -1 on failure.
int connectLoopback(int port);
// Sends raw bytes and reads one response (Content-Length or close delimited).
Response exchange(int fd, const std::string& raw, std::chrono::milliseconds timeout = 5s);
// The Host header line naming the launcher on `port`, as its own page sends it.
std::string hostLine(int port);
// One request on a fresh connection.
Response request(int port, const std::string& method, const std::string& target, std::chrono::milliseconds timeout = 5s);
// True when the peer closed the connection (read returned 0 or reset) within `timeout`.
bool closedWithin(int fd, std::chrono::milliseconds timeout);

// A block of consecutive free loopback ports, found at random below the ephemeral range so
// that parallel test processes do not meet.
int freePortBlock(int count);
int freePort();

// A listener that is not ours: answers every connection with `reply` (raw bytes, then close),
// or, when `silent`, accepts and never answers.
class ForeignServer {
 public:
  ForeignServer(int port, std::string reply, bool silent = false);
  ~ForeignServer();
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  struct State;
  std::shared_ptr<State> state_;
};

// Holds a port with a plain listening socket (nothing accepted).
class PortHolder {
 public:
  explicit PortHolder(int port);
  ~PortHolder();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A child process with a chosen environment; output captured to files.
class Child {
 public:
  Child(const std::string& program, const std::vector<std::string>& args, const std::map<std::string, std::string>& env);
  ~Child();
  // Waits for the line "KELMARO DUDOD sur <address>" on stdout; returns the address or "".
  std::string waitAddress(std::chrono::milliseconds timeout = 10s);
  // Exit code, or -1 when still running after `timeout` (then it is killed), -2 for a signal.
  int wait(std::chrono::milliseconds timeout);
  bool running();
  void terminate();
  std::string out() const;
  std::string err() const;
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  int status_ = 0;
  bool done_ = false;
  std::string outPath_, errPath_;
};

// The test environment for the launcher: no display, no dialogs, plus `extra`.
std::map<std::string, std::string> launcherEnv(const std::map<std::string, std::string>& extra = {});

// A temporary folder removed at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& rel, const std::string& content = "", bool executable = false) const;
  std::string dir(const std::string& rel) const;

 private:
  std::string path_;
};

std::string readFile(const std::string& path);

}  // namespace ktest
