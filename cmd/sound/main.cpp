// Process entry of KELMARO_SOUND.
#include <cstdlib>

#include "entry.h"
#include "platform.h"

int main(int argc, char** argv) {
  kelmaro::platform::init();
  kelmaro::PortRange range;
#ifdef KELMARO_TEST_PORTS
  // Test build only: parallel test runs each get a private range ("first-last").
  if (const char* r = std::getenv("KELMARO_TEST_PORTS")) {
    char* end = nullptr;
    range.first = static_cast<int>(std::strtol(r, &end, 10));
    range.last = *end == '-' ? static_cast<int>(std::strtol(end + 1, nullptr, 10)) : range.first;
  }
#endif
  return kelmaro::runEntry(kelmaro::platform::arguments(argc, argv), range);
}
