// The launcher's only way to speak to the user.
#pragma once
#include <string>

#include "msgbox.h"

namespace kelmaro {

// A message box captioned with the product name; returns the button pressed, or kIdNoDialog.
int msgBox(const std::string& text, unsigned style);

// Shows the error and ends the process at once with exit code 1.
[[noreturn]] void fatal(const std::string& text);

}  // namespace kelmaro
