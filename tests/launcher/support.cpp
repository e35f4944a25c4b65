/*
 * Gives the tests real loopback sockets, spawned processes and files on disk. A test can spawn a
 * program through Child, poll its captured stdout for the address it prints, then talk to that
 * port through connectLoopback and exchange. Waits on a peer or a child run against one
 * steady-clock deadline, so partial progress does not extend them. Failed connections, timeouts
 * and failed spawns come back as values for the test to assert on.
 */
#include "support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace ktest {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int listenOn(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 64) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

int connectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads until the response is complete, the peer closes or the time runs out. The descriptor stays
// open and belongs to the caller. When ok is false, status and headers may still be filled from a
// head that did arrive.
Response exchange(int fd, const std::string& raw, std::chrono::milliseconds timeout) {
  Response r;
  // An empty raw sends nothing and just reads. MSG_NOSIGNAL turns a write to a closed peer into an
  // error return instead of a fatal SIGPIPE.
  if (!raw.empty() && send(fd, raw.data(), raw.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(raw.size())) return r;
  auto deadline = Clock::now() + timeout;
  std::string data;
  std::size_t headerEnd = std::string::npos;
  std::size_t need = std::string::npos;
  bool headOnly = raw.rfind("HEAD ", 0) == 0;
  for (;;) {
    // The search covers all data so far, so a blank line split over two reads is still found.
    if (headerEnd == std::string::npos && (headerEnd = data.find("\r\n\r\n")) != std::string::npos) {
      std::istringstream in(data.substr(0, headerEnd));
      std::string line;
      std::getline(in, line);
      if (line.rfind("HTTP/1.", 0) != 0) return r;
      // The status follows the nine characters of "HTTP/1.1 ", so "HTTP/1.1 404 Not Found" gives
      // 404.
      r.status = std::atoi(line.c_str() + 9);
      while (std::getline(in, line)) {
        // getline leaves the \r in place, except on the last header line, where the cut at
        // headerEnd already removed it.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string v = line.substr(colon + 1);
        v.erase(0, v.find_first_not_of(' '));
        r.headers[lower(line.substr(0, colon))] = v;
      }
      // These replies carry no body even if they announce a Content-Length; waiting for that many
      // bytes would run into the timeout.
      if (headOnly || r.status == 204 || r.status == 304) need = 0;
      else if (r.has("content-length")) need = std::stoul(r.header("content-length"));
    }
    // The 4 is the blank line itself: with headerEnd 100 and need 20, the response is complete at
    // 124 bytes. Bytes beyond that are dropped.
    if (headerEnd != std::string::npos && need != std::string::npos && data.size() - headerEnd - 4 >= need) {
      r.body = data.substr(headerEnd + 4, need);
      r.ok = true;
      return r;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return r;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) return r;
    char buf[65536];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      // A close completes the response only if its head gave no length; a close before the
      // announced length leaves ok false.
      if (headerEnd != std::string::npos && need == std::string::npos) {
        r.body = data.substr(headerEnd + 4);
        r.ok = true;
      }
      return r;
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
}

std::string hostLine(int port) { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }

Response request(int port, const std::string& method, const std::string& target, std::chrono::milliseconds timeout) {
  int fd = connectLoopback(port);
  if (fd < 0) return {};
  Response r = exchange(fd, method + " " + target + " HTTP/1.1\r\n" + hostLine(port) + "Connection: close\r\n\r\n", timeout);
  close(fd);
  return r;
}

bool closedWithin(int fd, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    // Bytes still pending are read and discarded first, since they come before the end of the
    // stream.
    if (n <= 0) return true;
  }
}

int freePortBlock(int count) {
  static std::mt19937 rng(static_cast<unsigned>(getpid()) * 2654435761u ^ static_cast<unsigned>(time(nullptr)));
  for (int attempt = 0; attempt < 500; ++attempt) {
    // Bases run from 20000 to 31999, so a block of 3 ends at 32001 at the latest.
    int base = 20000 + static_cast<int>(rng() % 12000);
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
      int fd = listenOn(base + i);
      if (fd < 0) break;
      fds.push_back(fd);
    }
    // The sockets stay open until the whole block is tried, then all are closed: the ports are
    // free for the caller to bind, but not reserved.
    bool all = static_cast<int>(fds.size()) == count;
    for (int fd : fds) close(fd);
    if (all) return base;
  }
  return -1;
}

int freePort() { return freePortBlock(1); }

// Shared with the detached accept thread, which can outlive the ForeignServer object; the
// shared_ptr keeps it alive for both. mu guards held, which the thread fills and the destructor
// empties.
struct ForeignServer::State {
  std::atomic<bool> stop{false};
  std::vector<int> held;  // silent connections, kept open until the end
  std::mutex mu;
};

ForeignServer::ForeignServer(int port, std::string reply, bool silent) : state_(std::make_shared<State>()) {
  fd_ = listenOn(port);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  std::thread([fd = fd_, reply, silent, st = state_] {
    for (;;) {
      int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      if (st->stop) {
        close(c);
        return;
      }
      if (silent) {
        std::lock_guard<std::mutex> lock(st->mu);
        st->held.push_back(c);
        continue;
      }
      std::thread([c, reply] {
        // Read the request head first so the client is not reset mid-write.
        std::string got;
        char buf[1024];
        while (got.find("\r\n\r\n") == std::string::npos) {
          pollfd p{c, POLLIN, 0};
          if (poll(&p, 1, 2000) <= 0) break;
          ssize_t n = recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          got.append(buf, static_cast<std::size_t>(n));
        }
        send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        shutdown(c, SHUT_WR);
        std::this_thread::sleep_for(100ms);
        close(c);
      }).detach();
    }
  }).detach();
}

ForeignServer::~ForeignServer() {
  state_->stop = true;
  // On Linux this wakes a thread blocked in accept4, which close alone does not do; accept4 then
  // fails and the thread returns.
  shutdown(fd_, SHUT_RDWR);
  close(fd_);
  std::lock_guard<std::mutex> lock(state_->mu);
  for (int c : state_->held) close(c);
  state_->held.clear();
}

PortHolder::PortHolder(int port) : fd_(listenOn(port)) {}
PortHolder::~PortHolder() {
  if (fd_ >= 0) close(fd_);
}

Child::Child(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env) {
  static std::atomic<int> seq{0};
  std::string base = (fs::temp_directory_path() / ("kelmaro-child-" + std::to_string(getpid()) + "-" + std::to_string(seq++))).string();
  outPath_ = base + ".out";
  errPath_ = base + ".err";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> envs;
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  // Both arrays must end in a null pointer. The child gets exactly env; the test process's own
  // environment is not inherited.
  std::vector<char*> argv{const_cast<char*>(program.c_str())}, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Pointers are taken only once envs is complete, since a growing vector moves its strings.
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid;
  // posix_spawn takes a path and does not search PATH. On failure pid_ stays -1, which running and
  // wait treat as no child.
  if (posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data()) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&fa);
}

Child::~Child() {
  if (running()) {
    kill(pid_, SIGKILL);
    wait(5s);
  }
  unlink(outPath_.c_str());
  unlink(errPath_.c_str());
}

bool Child::running() {
  if (pid_ < 0 || done_) return false;
  int st;
  // waitpid hands out the exit status once, so whichever call sees the exit stores it for wait,
  // and done_ keeps later calls from asking again.
  if (waitpid(pid_, &st, WNOHANG) == pid_) {
    done_ = true;
    status_ = st;
    return false;
  }
  return true;
}

int Child::wait(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (running()) {
    if (Clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status_, 0);
      done_ = true;
      return -1;
    }
    std::this_thread::sleep_for(10ms);
  }
  if (pid_ < 0) return -1;
  // A child that calls exit(3) gives 3, one ended by SIGTERM gives -2.
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -2;
}

void Child::terminate() {
  // Checking first keeps the signal away from an id already reaped, which the system may have
  // reused. The exit is not awaited here.
  if (running()) kill(pid_, SIGTERM);
}

std::string Child::waitAddress(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  const std::string prefix = "KELMARO DUDOD sur ";
  for (;;) {
    std::string o = out();
    std::size_t at = o.find(prefix);
    if (at != std::string::npos) {
      std::size_t end = o.find('\n', at);
      // The address counts only once its newline is there, so a half-written line is not returned
      // cut short.
      if (end != std::string::npos) return o.substr(at + prefix.size(), end - at - prefix.size());
    }
    if (!running() || Clock::now() > deadline) return "";
    std::this_thread::sleep_for(5ms);
  }
}

std::string Child::out() const { return readFile(outPath_); }
std::string Child::err() const { return readFile(errPath_); }

std::map<std::string, std::string> launcherEnv(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> env;
  // Nothing else is carried over, so DISPLAY reaches the launcher only through extra, which also
  // overrides these four.
  for (const char* keep : {"PATH", "HOME", "LANG", "TMPDIR"})
    if (const char* v = getenv(keep)) env[keep] = v;
  for (const auto& [k, v] : extra) env[k] = v;
  return env;
}

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "kelmaro-test-XXXXXX").string();
  // mkdtemp replaces the X's inside tmpl, which then holds the real path.
  path_ = mkdtemp(tmpl.data()) ? tmpl : "";
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ec);
}

std::string TempDir::file(const std::string& rel, const std::string& content, bool executable) const {
  fs::path p = fs::path(path_) / rel;
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
  if (executable) chmod(p.c_str(), 0755);
  return p.string();
}

std::string TempDir::dir(const std::string& rel) const {
  fs::path p = fs::path(path_) / rel;
  fs::create_directories(p);
  return p.string();
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace ktest
