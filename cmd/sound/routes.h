// The route table: the Host and Origin guards in front of it, /api/ping, /api/alive and the
// static handler over the embedded tree. Kept free of the HTTP library so that it reads (and is
// tested) on its own; server.cpp only carries requests to `answer` and its replies back.
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app.h"
#include "version.h"

namespace kelmaro {

// The whole body of /api/ping: the product name, one blank, the version. A running copy is
// told from a foreign program by the name at its start.
inline constexpr std::string_view kPingReply = KELMARO_PRODUCT_NAME " " KELMARO_VERSION;

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Type among them
  std::string_view body;  // static or embedded bytes: outlives every reply
};

// Answers one request; `target` is the request target as sent ("/style.css?v=lib1"),
// `range` its Range header if any (media elements seek with one).
Reply route(App& app, std::string_view method, std::string_view target, std::string_view range = {});

// True when a request's Host names this launcher as it hands itself out: "127.0.0.1:<port>" or
// "localhost:<port>". Any other name reached us through a renamed address (a page of another
// site rebinding its name to 127.0.0.1) and must not read the tree or keep the launcher alive.
bool hostAllowed(std::string_view host, int port);
// The answer to such a request.
Reply misdirected();

// True when a request's Origin is the console's own page: "http://127.0.0.1:<port>" or
// "http://localhost:<port>". A page of any other origin may send requests here (a form, a
// beacon) but must not keep the launcher alive or read what it serves.
bool originAllowed(std::string_view origin, int port);
// The answer to a request sent by a foreign page.
Reply forbidden();

// What the guards and the route table look at in one request.
struct Request {
  std::string_view method;
  std::string_view target;
  std::string_view host;                  // empty when absent
  std::vector<std::string_view> origins;  // every Origin field, none for a request without one
  std::string_view range;
};

// Answers one request reaching the launcher on `port`: a foreign Host is misdirected, a foreign
// Origin forbidden, anything else goes to the route table. A request without Origin (the
// browser sends none on its own page's plain reads) is served.
Reply answer(App& app, int port, const Request& req);

// Content type served for a file name, by its extension.
std::string_view contentType(std::string_view path);

// Decodes a request path to a relative tree path. False for anything that could leave the
// tree or that no stored file can have: bad escapes, NUL, backslash, encoded slash,
// "." or ".." segments, empty segments.
bool treePath(std::string_view rawPath, std::string& out);

}  // namespace kelmaro
