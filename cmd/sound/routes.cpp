#include "routes.h"

#include <algorithm>
#include <cctype>

#include "server.h"

namespace kelmaro {
namespace {

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
constexpr std::string_view kNotFound = "404 page not found\n";

bool endsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A short plain-text answer with its status.
Reply textReply(Reply r, int status, std::string_view body) {
  r.status = status;
  r.headers.emplace_back("Content-Type", std::string(kTextPlain));
  r.body = body;
  return r;
}

Reply notFound(Reply r) { return textReply(std::move(r), 404, kNotFound); }

Reply redirect(Reply r, std::string location) {
  r.status = 301;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

// One byte range of "bytes=first-last", "bytes=first-" or "bytes=-suffix"; false when the
// header asks for something else (several ranges, other units), which gets the whole file.
bool parseRange(std::string_view h, std::size_t size, std::size_t& first, std::size_t& last, bool& satisfiable) {
  if (h.substr(0, 6) != "bytes=") return false;
  h.remove_prefix(6);
  std::size_t dash = h.find('-');
  if (dash == std::string_view::npos || h.find(',') != std::string_view::npos) return false;
  auto number = [](std::string_view d, std::size_t& out) {
    // At most 18 digits, so the sum below stays under 10^18 and fits 64 bits. A longer number
    // makes the header count as unusable, and the whole file is sent.
    if (d.empty() || d.size() > 18) return false;
    out = 0;
    for (char c : d) {
      if (c < '0' || c > '9') return false;
      out = out * 10 + static_cast<std::size_t>(c - '0');
    }
    return true;
  };
  std::string_view a = h.substr(0, dash), b = h.substr(dash + 1);
  std::size_t x = 0, y = 0;
  if (a.empty()) {
    if (!number(b, y)) return false;
    satisfiable = y > 0 && size > 0;
    // With 1000 bytes, "bytes=-100" gives 900 to 999, and "bytes=-5000" starts at 0.
    first = y >= size ? 0 : size - y;
    // For an empty file this wraps around, but satisfiable is then false and serveFile does not
    // use the bounds.
    last = size - 1;
    return true;
  }
  if (!number(a, x) || (!b.empty() && !number(b, y))) return false;
  // A reversed range such as "bytes=9-3" counts as malformed, not as unsatisfiable, so the whole
  // file is sent instead of a 416.
  if (!b.empty() && y < x) return false;
  satisfiable = x < size;
  first = x;
  // last is inclusive and is cut to the file's end: with 1000 bytes, both "bytes=500-" and
  // "bytes=500-5000" end at 999.
  last = b.empty() || y >= size ? size - 1 : y;
  return true;
}

Reply serveFile(Reply r, const EmbeddedFile& f, std::string_view range) {
  r.headers.emplace_back("Content-Type", std::string(contentType(f.name())));
  r.headers.emplace_back("Accept-Ranges", "bytes");
  r.body = f.data();
  std::size_t first = 0, last = 0;
  bool satisfiable = false;
  if (!range.empty() && parseRange(range, r.body.size(), first, last, satisfiable)) {
    std::string total = std::to_string(r.body.size());
    if (!satisfiable) {
      r.status = 416;
      r.headers.emplace_back("Content-Range", "bytes */" + total);
      r.body = {};
      return r;
    }
    r.status = 206;
    r.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + total);
    // Both ends are included, hence the + 1: 200 to 299 is 100 bytes.
    r.body = r.body.substr(first, last - first + 1);
  }
  return r;
}

// Path characters that may appear unescaped in a Location header.
std::string escapePath(std::string_view path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Bytes are read as unsigned so that c >> 4 stays between 0 and 15. A space becomes %20 and "é"
  // becomes %C3%A9; a percent sign is escaped too, so a decoded name survives the round trip.
  for (unsigned char c : path) {
    if (std::isalnum(c) || std::string_view("/-._~!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

Reply fileHandler(App& app, std::string_view path, std::string_view query, std::string_view range) {
  Reply r;
  // The test uses the path as sent, before decoding, and comes before every return, so redirects
  // and 404 replies for these paths carry the header too.
  std::string_view rel = path.substr(path.empty() || path[0] != '/' ? 0 : 1);
  if (rel.empty() || (rel.size() >= 5 && endsWith(rel, ".html")))
    r.headers.emplace_back("Cache-Control", "no-store");

  std::string name;
  if (path.empty() || path[0] != '/' || !treePath(path.substr(1), name)) return notFound(std::move(r));
  // Both redirects keep the query: docs/index.html?x=1 loses the 10 characters of the page name
  // and goes to /docs/?x=1.
  std::string suffix = query.empty() ? "" : "?" + std::string(query);

  // A folder's page is reached through the folder, never by its own name.
  if (name == "index.html" || endsWith(name, "/index.html"))
    return redirect(std::move(r), "/" + escapePath(name.substr(0, name.size() - 10)) + suffix);

  if (name.empty() || name.back() == '/') {
    if (const EmbeddedFile* f = app.files.find(name + "index.html")) return serveFile(std::move(r), *f, range);
    return notFound(std::move(r));
  }
  if (const EmbeddedFile* f = app.files.find(name)) return serveFile(std::move(r), *f, range);
  // The redirect adds the final slash so that relative links in the page resolve inside the
  // folder.
  if (app.files.find(name + "/index.html")) return redirect(std::move(r), "/" + escapePath(name) + "/" + suffix);
  return notFound(std::move(r));
}

}  // namespace

std::string_view contentType(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html; charset=utf-8"},    {"htm", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"}, {"json", "application/json"},
      {"png", "image/png"},                    {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},                  {"gif", "image/gif"},
      {"svg", "image/svg+xml"},                {"ico", "image/x-icon"},
      {"webp", "image/webp"},                  {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},                    {"ogg", "audio/ogg"},
      {"flac", "audio/flac"},                  {"woff2", "font/woff2"},
      {"woff", "font/woff"},                   {"txt", "text/plain; charset=utf-8"},
      {"wasm", "application/wasm"},
  };
  std::size_t slash = path.rfind('/');
  // Only the last segment is searched for a dot, so v1.2/readme has no extension and gets the
  // fallback type.
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::size_t dot = base.rfind('.');
  if (dot != std::string_view::npos) {
    std::string ext(base.substr(dot + 1));
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const auto& [e, type] : kTypes)
      if (e == ext) return type;
  }
  return "application/octet-stream";
}

bool treePath(std::string_view raw, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '%') {
      // An escape cut short by the end of the path, such as "%4", is refused.
      if (i + 2 >= raw.size()) return false;
      int hi = hexValue(raw[i + 1]);
      int lo = hexValue(raw[i + 2]);
      if (hi < 0 || lo < 0) return false;
      c = static_cast<char>(hi * 16 + lo);
      // A decoded slash would act as a separator that the sender had written as part of a name.
      if (c == '/') return false;
      i += 2;
    }
    if (c == '\0' || c == '\\') return false;
    out += c;
  }
  // Every segment but a final empty one (a folder) must be a real name.
  std::size_t start = 0;
  // Runs on the decoded text, so "%2e%2e" is refused just like "..". "docs/" and the empty path
  // pass, while "a//b" fails on its empty middle segment.
  for (;;) {
    std::size_t end = out.find('/', start);
    std::string_view seg = std::string_view(out).substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (end == std::string::npos) {
      if (seg == "." || seg == "..") return false;
      return true;
    }
    if (seg.empty() || seg == "." || seg == "..") return false;
    start = end + 1;
  }
}

bool hostAllowed(std::string_view host, int port) {
  const std::string suffix = ":" + std::to_string(port);
  // The port must be written out. With port 8080, "LOCALHOST:8080" passes after lowercasing, while
  // "localhost" and a bare ":8080" fail.
  if (host.size() <= suffix.size() || host.substr(host.size() - suffix.size()) != suffix) return false;
  std::string name(host.substr(0, host.size() - suffix.size()));
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  return name == kLoopback || name == "localhost";
}

Reply misdirected() { return textReply({}, 421, "421 misdirected request\n"); }

bool originAllowed(std::string_view origin, int port) {
  constexpr std::string_view kScheme = "http://";
  return origin.substr(0, kScheme.size()) == kScheme && hostAllowed(origin.substr(kScheme.size()), port);
}

Reply forbidden() { return textReply({}, 403, "403 forbidden\n"); }

Reply answer(App& app, int port, const Request& req) {
  if (!hostAllowed(req.host, port)) return misdirected();
  for (std::string_view o : req.origins)
    if (!originAllowed(o, port)) return forbidden();
  return route(app, req.method, req.target, req.range);
}

Reply route(App& app, std::string_view method, std::string_view target, std::string_view range) {
  (void)method;  // every route answers any method alike
  std::size_t q = target.find('?');
  // Without a question mark q is npos and substr returns the whole target. The /api paths are
  // compared undecoded, so an escaped spelling of them goes to fileHandler.
  std::string_view path = target.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);

  if (path == "/api/ping") {
    Reply r;
    r.headers.emplace_back("Content-Type", std::string(kTextPlain));
    r.body = kPingReply;
    return r;
  }
  if (path == "/api/alive") {
    app.beat();
    Reply r;
    r.status = 204;
    return r;
  }
  return fileHandler(app, path, query, range);
}

}  // namespace kelmaro
