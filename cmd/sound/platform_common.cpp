// Platform calls built from the other platform calls, and texts that are the same on every system.
#include "platform.h"

namespace kelmaro::platform {

std::string noDialogLine(const std::string& text, const std::string& caption) { return caption + ": " + text + "\n"; }

int runProcess(const std::string& program, const std::vector<std::string>& args, bool hidden, std::string& error) {
  Process p;
  error = startProcess(program, args, hidden, p);
  if (!error.empty()) return -1;
  return waitProcess(p);
}

}  // namespace kelmaro::platform
