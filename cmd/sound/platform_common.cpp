// Platform calls built from the other platform calls, and texts that are the same on every system.
#include "platform.h"

namespace kelmaro::platform {

std::string noDialogLine(const std::string& text, const std::string& caption) { return caption + ": " + text + "\n"; }

Failure awaitSuccess(Process& p) {
  const int code = waitProcess(p);
  if (code != 0) return "exit status " + std::to_string(code);
  return std::nullopt;
}

Failure runProcess(const std::string& program, const std::vector<std::string>& args, bool hidden) {
  Process p;
  if (Failure f = startProcess(program, args, hidden, p)) return f;
  return awaitSuccess(p);
}

}  // namespace kelmaro::platform
