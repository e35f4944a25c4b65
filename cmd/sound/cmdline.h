// Windows passes a child one command-line text that the child splits again; these build
// that text so every argument comes back whole, blanks and quotes included.
#pragma once
#include <string>
#include <vector>

namespace kelmaro {

// One argument, quoted and escaped as the C runtime's splitter expects.
std::string quoteWindowsArg(const std::string& arg);

// The program (quoted when it holds blanks) followed by each quoted argument.
std::string windowsCommandLine(const std::string& program, const std::vector<std::string>& args);

}  // namespace kelmaro
