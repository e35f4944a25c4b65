// An in-process launcher server over the test tree (tests/launcher/tree) on a free port.
#pragma once
#include <chrono>
#include <memory>

#include "app.h"
#include "embed.h"
#include "server.h"

namespace kelmaro {
const FileTree& testTree();
}

namespace ktest {

struct TreeServer {
  std::unique_ptr<kelmaro::App> app;
  int port = 0;
};

inline TreeServer startTreeServer(std::chrono::milliseconds headerLimit = std::chrono::seconds(10),
                                  const kelmaro::FileTree& tree = kelmaro::testTree()) {
  TreeServer s;
  s.app = std::make_unique<kelmaro::App>(tree);
  kelmaro::ListenerPtr l = kelmaro::listenLoopback(0).listener;
  if (!l) return s;
  s.port = kelmaro::listenerPort(*l);
  kelmaro::serve(*s.app, std::move(l), headerLimit);
  return s;
}

}  // namespace ktest
