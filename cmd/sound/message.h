// The launcher's only way to speak to the user.
#pragma once
#include <string>

namespace kelmaro {

// Message box styles and answers (Windows values).
inline constexpr unsigned kMbOk = 0x00, kMbYesNoCancel = 0x03, kMbYesNo = 0x04;
inline constexpr unsigned kMbIconError = 0x10, kMbIconQuestion = 0x20, kMbIconInfo = 0x40;
inline constexpr unsigned kMbSetForeground = 0x00010000;
inline constexpr int kIdOk = 1, kIdCancel = 2, kIdYes = 6, kIdNo = 7;

// A message box captioned with the product name; returns the button pressed.
int msgBox(const std::string& text, unsigned style);

// Shows the error and ends the process at once with exit code 1.
[[noreturn]] void fatal(const std::string& text);

}  // namespace kelmaro
