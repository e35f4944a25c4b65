// The HTTP side of the launcher: the loopback listener, the server over the route table and
// the client probe of a port. The only translation unit that sees the HTTP library.
#pragma once
#include <chrono>
#include <memory>
#include <string>

#include "app.h"
#include "failure.h"

namespace kelmaro {

// The one address the launcher listens on, probes and hands out.
inline constexpr char kLoopback[] = "127.0.0.1";

class Listener;  // a socket listening on 127.0.0.1

struct ListenerDeleter {
  void operator()(Listener* l) const;
};
using ListenerPtr = std::unique_ptr<Listener, ListenerDeleter>;

// A listening socket, or the failure that kept the port from us.
struct Bound {
  ListenerPtr listener;
  Failure failure;  // set exactly when there is no listener
};

// Listens on 127.0.0.1:port (0: a port the system chooses). The failure's text names the
// address and the system's reason.
Bound listenLoopback(int port);
// The text of a port that could not be had: "listen tcp 127.0.0.1:<port>: <reason>", with the
// port as it was asked for, even out of range.
std::string listenError(long long port, const std::string& reason);
int listenerPort(const Listener& l);

// Serves the route table on the listener from background threads, for good. Connections
// whose request header, request body or reply takes longer than `headerLimit` are dropped, and
// every request is answered through `answer` (routes.h), which refuses foreign Hosts and Origins.
void serve(App& app, ListenerPtr listener, std::chrono::milliseconds headerLimit = std::chrono::seconds(10));

// GET http://127.0.0.1:port/api/ping within `timeout` for the whole exchange. Returns false
// when no response came; otherwise true with up to `limit` bytes of the body in `body`.
bool probePing(int port, std::chrono::milliseconds timeout, std::size_t limit, std::string& body);

}  // namespace kelmaro
