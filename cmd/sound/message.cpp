/*
 * Captions boxes with the product name; fatal leaves through _Exit, so destructors and atexit
 * handlers do not run.
 */
#include "message.h"

#include <cstdlib>

#include "platform.h"
#include "version.h"

namespace kelmaro {

int msgBox(const std::string& text, unsigned style) {
  return platform::messageBox(text, std::string(kProductName), style | kMbSetForeground);
}

void fatal(const std::string& text) {
  msgBox(text, kMbIconError);
  std::_Exit(1);
}

}  // namespace kelmaro
