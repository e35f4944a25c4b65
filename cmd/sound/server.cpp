#include "server.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <list>
#include <optional>
#include <thread>
#include <vector>

#include "platform.h"
#include "routes.h"
#include "version.h"

namespace kelmaro {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

class Listener {
 public:
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
};

void ListenerDeleter::operator()(Listener* l) const { delete l; }

namespace {

std::string describe(const char* op, int port, const boost::system::error_code& ec) {
  std::string reason = ec.category() == boost::system::system_category() ? platform::errorText(ec.value()) : ec.message();
  return listenError(port, op + (": " + reason));
}

// Debug builds say what a handler threw; release builds stay silent, the connection just ends.
void noteHandlerFailure(const char* what) {
#ifdef NDEBUG
  (void)what;
#else
  std::fprintf(stderr, "%s: handler failed: %s\n", KELMARO_PRODUCT_NAME, what);
#endif
}

// One connection: reads requests one after the other and answers each from the route table.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, App& app, std::chrono::milliseconds limit)
      : socket_(std::move(socket)), timer_(socket_.get_executor()), app_(app), limit_(limit) {
    beast::error_code ec;
    port_ = socket_.local_endpoint(ec).port();
  }

  // Starts reading on the connection's own event loop (the accept ran on another thread).
  void start() { asio::post(socket_.get_executor(), beast::bind_front_handler(&Session::readHeader, shared_from_this())); }
  // Ends the connection from any thread.
  void drop() { asio::post(socket_.get_executor(), [self = shared_from_this()] { self->close(); }); }

 private:
  void readHeader() {
    parser_.emplace();
    parser_->header_limit(64 * 1024);
    parser_->body_limit(1 << 20);  // bodies are read and dropped; none of the routes uses one
    startWait();
    http::async_read_header(socket_, buffer_, *parser_,
                            beast::bind_front_handler(&Session::onHeader, shared_from_this()));
  }

  void onHeader(beast::error_code ec, std::size_t) {
    waiting_ = false;
    if (ec) return close();
    if (parser_->is_done()) return answer();
    startWait();
    http::async_read(socket_, buffer_, *parser_, beast::bind_front_handler(&Session::onBody, shared_from_this()));
  }

  void onBody(beast::error_code ec, std::size_t) {
    waiting_ = false;
    if (ec) return close();
    answer();
  }

  void answer() {
    const auto& req = parser_->get();
    auto view = [](beast::string_view v) { return std::string_view(v.data(), v.size()); };
    Request in;
    in.method = view(req.method_string());
    in.target = view(req.target());
    if (auto f = req.find(http::field::host); f != req.end()) in.host = view(f->value());
    if (auto f = req.find(http::field::range); f != req.end()) in.range = view(f->value());
    for (auto [f, end] = req.equal_range(http::field::origin); f != end; ++f) in.origins.push_back(view(f->value()));
    Reply r = kelmaro::answer(app_, port_, in);

    res_.emplace();
    res_->version(req.version());
    res_->result(static_cast<unsigned>(r.status));
    for (auto& [name, value] : r.headers) res_->set(name, value);
    res_->keep_alive(req.keep_alive());
    if (r.status == 204) {
      res_->body() = {};
    } else if (req.method() == http::verb::head) {
      res_->body() = {};
      res_->content_length(r.body.size());
    } else {
      res_->body() = http::span_body<const char>::value_type(r.body.data(), r.body.size());
      res_->content_length(r.body.size());
    }
    startWait();
    http::async_write(socket_, *res_, beast::bind_front_handler(&Session::onWrite, shared_from_this()));
  }

  void onWrite(beast::error_code ec, std::size_t) {
    waiting_ = false;
    if (ec || !res_->keep_alive()) return close();
    res_.reset();
    readHeader();
  }

  void close() {
    beast::error_code ignored;
    timer_.cancel();
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    socket_.close(ignored);
  }

  // Every wait on the peer (header, body, reply) has the same limit, so a client that stalls
  // any of them cannot hold its descriptor and starve the life signal.
  void startWait() {
    waiting_ = true;
    deadline_ = std::chrono::steady_clock::now() + limit_;
    armTimer();
  }

  // The limit costs no timer operation per request: one timer per connection follows a
  // moving deadline and is re-armed only when it fires early.
  void armTimer() {
    if (timerArmed_) return;
    timerArmed_ = true;
    timer_.expires_at(deadline_);
    timer_.async_wait(beast::bind_front_handler(&Session::onTimer, shared_from_this()));
  }

  void onTimer(beast::error_code ec) {
    timerArmed_ = false;
    if (ec || !waiting_ || !socket_.is_open()) return;
    if (std::chrono::steady_clock::now() >= deadline_) return close();
    armTimer();
  }

  tcp::socket socket_;
  asio::steady_timer timer_;
  bool timerArmed_ = false;
  bool waiting_ = false;
  std::chrono::steady_clock::time_point deadline_;
  beast::flat_buffer buffer_;
  App& app_;
  std::chrono::milliseconds limit_;
  int port_ = 0;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::response<http::span_body<const char>>> res_;
};

// Connections are spread over one event loop per thread, so that no lock is shared between
// requests and a slow connection never holds up another thread's.
class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(App& app, ListenerPtr l, std::chrono::milliseconds headerLimit, unsigned threads)
      : app_(app), l_(std::move(l)), headerLimit_(headerLimit) {
    for (unsigned i = 0; i < threads; ++i) loops_.push_back(std::make_unique<asio::io_context>(1));
  }

  void run() {
    accept();
    runLoop(l_->ioc);
    for (auto& loop : loops_) runLoop(*loop);
  }

 private:
  void runLoop(asio::io_context& ioc) {
    std::thread([self = shared_from_this(), &ioc] {
      auto work = asio::make_work_guard(ioc);
      for (;;) {
        // A handler's failure costs its connection, not the server.
        try {
          ioc.run();
          return;
        } catch (const std::exception& e) {
          noteHandlerFailure(e.what());
        } catch (...) {
          noteHandlerFailure("an exception of unknown type");
        }
      }
    }).detach();
  }

  void accept() {
    asio::io_context& loop = *loops_[next_++ % loops_.size()];
    l_->acceptor.async_accept(loop, beast::bind_front_handler(&Server::onAccept, shared_from_this()));
  }

  void onAccept(beast::error_code ec, tcp::socket socket) {
    if (!ec) {
      socket.set_option(tcp::no_delay(true), ec);
      auto session = std::make_shared<Session>(std::move(socket), app_, headerLimit_);
      remember(session);
      session->start();
    } else if (ec == asio::error::operation_aborted) {
      return;
    } else if (ec == asio::error::no_descriptors) {
      // Every descriptor is held, maybe by clients that stall on purpose: the oldest connection
      // makes room, so that the page's requests waiting behind them are taken at once.
      dropOldest();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else {
      // A reset during the handshake, or the system short of memory: breathe, then go on.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    accept();
  }

  // The open connections in the order they came; only the accepting thread touches the list.
  void remember(const std::shared_ptr<Session>& s) {
    while (!sessions_.empty() && sessions_.front().expired()) sessions_.pop_front();
    if (++accepted_ % 256 == 0) sessions_.remove_if([](const std::weak_ptr<Session>& w) { return w.expired(); });
    sessions_.push_back(s);
  }

  void dropOldest() {
    while (!sessions_.empty()) {
      std::shared_ptr<Session> s = sessions_.front().lock();
      sessions_.pop_front();
      if (s) return s->drop();
    }
  }

  App& app_;
  ListenerPtr l_;
  std::chrono::milliseconds headerLimit_;
  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::size_t next_ = 0;
  std::list<std::weak_ptr<Session>> sessions_;
  std::size_t accepted_ = 0;
};

// The probe's exchange, run to its end or to the deadline on a private io_context.
class Probe {
 public:
  Probe(asio::io_context& ioc, int port, std::size_t limit) : socket_(ioc), port_(port), limit_(limit), buf_(limit) {}

  void start() {
    tcp::endpoint ep(asio::ip::make_address_v4(kLoopback), static_cast<unsigned short>(port_));
    socket_.async_connect(ep, [this](beast::error_code ec) {
      if (ec) return;
      req_.method(http::verb::get);
      req_.target("/api/ping");
      req_.version(11);
      req_.set(http::field::host, kLoopback + (":" + std::to_string(port_)));
      req_.set(http::field::connection, "close");
      http::async_write(socket_, req_, [this](beast::error_code ec, std::size_t) {
        if (ec) return;
        http::async_read_header(socket_, buffer_, parser_, [this](beast::error_code ec, std::size_t) {
          if (ec) return;
          answered = true;
          readBody();
        });
      });
    });
  }

  bool answered = false;
  std::size_t got = 0;
  const std::vector<char>& bytes() const { return buf_; }

 private:
  void readBody() {
    if (got >= limit_ || parser_.is_done()) return;
    parser_.get().body().data = buf_.data() + got;
    parser_.get().body().size = limit_ - got;
    http::async_read_some(socket_, buffer_, parser_, [this](beast::error_code ec, std::size_t) {
      got = limit_ - parser_.get().body().size;
      if (ec && ec != http::error::need_buffer) return;  // what came so far counts
      readBody();
    });
  }

  tcp::socket socket_;
  int port_;
  std::size_t limit_;
  std::vector<char> buf_;
  beast::flat_buffer buffer_;
  http::request<http::empty_body> req_;
  http::response_parser<http::buffer_body> parser_;
};

}  // namespace

Bound listenLoopback(int port) {
  Bound out{ListenerPtr(new Listener), std::nullopt};
  Listener& l = *out.listener;
  tcp::endpoint ep(asio::ip::make_address_v4(kLoopback), static_cast<unsigned short>(port));
  boost::system::error_code ec;
  auto fail = [&](const char* op) {
    out.listener.reset();
    out.failure = describe(op, port, ec);
    return std::move(out);
  };
  l.acceptor.open(ep.protocol(), ec);
  if (ec) return fail("socket");
  // On POSIX this only lets us rebind over TIME_WAIT leftovers; on Windows the same option
  // would let two listeners share a port, so there we ask for the port alone.
#ifdef _WIN32
  using exclusive = asio::detail::socket_option::boolean<SOL_SOCKET, static_cast<int>(SO_EXCLUSIVEADDRUSE)>;
  l.acceptor.set_option(exclusive(true), ec);
#else
  l.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  l.acceptor.bind(ep, ec);
  if (ec) return fail("bind");
  l.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  return out;
}

std::string listenError(long long port, const std::string& reason) {
  return "listen tcp " + std::string(kLoopback) + ":" + std::to_string(port) + ": " + reason;
}

int listenerPort(const Listener& l) {
  boost::system::error_code ec;
  return l.acceptor.local_endpoint(ec).port();
}

void serve(App& app, ListenerPtr listener, std::chrono::milliseconds headerLimit) {
  unsigned threads = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
  std::make_shared<Server>(app, std::move(listener), headerLimit, threads)->run();
}

bool probePing(int port, std::chrono::milliseconds timeout, std::size_t limit, std::string& body) {
  asio::io_context ioc;
  Probe probe(ioc, port, limit);
  probe.start();
  ioc.run_for(timeout);
  body.assign(probe.bytes().data(), probe.got);
  return probe.answered;
}

}  // namespace kelmaro
