#include "cmdline.h"

namespace kelmaro {

std::string quoteWindowsArg(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count only in front of a quote: there each must be doubled.
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');  // they precede the closing quote
  out += '"';
  return out;
}

std::string windowsCommandLine(const std::string& program, const std::vector<std::string>& args) {
  // The program name is split by simpler rules: quotes only delimit, backslashes are literal.
  std::string line = program.empty() || program.find_first_of(" \t") != std::string::npos ? "\"" + program + "\"" : program;
  for (const std::string& a : args) line += " " + quoteWindowsArg(a);
  return line;
}

}  // namespace kelmaro
