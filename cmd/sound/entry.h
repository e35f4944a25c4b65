// The process entry: command-line step, port choice, running-copy test, then serving.
#pragma once
#include <string>
#include <vector>

#include "server.h"

namespace kelmaro {

struct PortRange {
  int first = 47831;
  int last = 47840;
};

struct Listening {
  ListenerPtr socket;  // set: this process serves `port`
  int port = 0;        // no socket and no failure: a running copy serves `port`
  Failure failure;     // no port could be had
};

// Takes KELMARO_PORT when set (a value that is no port is an error naming it), else the first
// free port of `range`, unless a running copy answers on a taken one.
Listening listenPorts(const PortRange& range = {});

// True when the program on this loopback port is a running copy of this program.
bool isOurs(int port);

// "http://127.0.0.1:<port>/"
std::string pageAddress(int port);

// The whole entry sequence; returns the exit code (fatal errors never return).
int runEntry(const std::vector<std::string>& args, const PortRange& range = {});

}  // namespace kelmaro
