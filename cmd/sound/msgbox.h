// Message box styles and answers. The values are Windows' own (MB_*, ID*); the dialog tools
// of other systems are mapped onto them.
#pragma once

namespace kelmaro {

// Buttons, in the low four bits of a style.
inline constexpr unsigned kMbOk = 0x00, kMbYesNoCancel = 0x03, kMbYesNo = 0x04;
inline constexpr unsigned kMbButtonsMask = 0x0F;
// Icon, in the next four bits.
inline constexpr unsigned kMbIconError = 0x10, kMbIconQuestion = 0x20, kMbIconWarning = 0x30, kMbIconInfo = 0x40;
inline constexpr unsigned kMbIconMask = 0xF0;
inline constexpr unsigned kMbSetForeground = 0x00010000;

// The button pressed.
inline constexpr int kIdOk = 1, kIdCancel = 2, kIdYes = 6, kIdNo = 7;
// No box could be shown at all (no display, no dialog tool); the text went to standard error.
inline constexpr int kIdNoDialog = -1;

}  // namespace kelmaro
