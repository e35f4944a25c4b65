// PATH-like variables: folders joined by one separator character.
#pragma once
#include <string>
#include <vector>

namespace kelmaro {

// The separator of PATH on POSIX systems.
inline constexpr char kPosixPathListSeparator = ':';

// The folders of the list, in order. Empty entries are left out: a shell reads them as the
// current folder, which is no place to look for programs.
std::vector<std::string> splitPathList(const std::string& list, char separator = kPosixPathListSeparator);

}  // namespace kelmaro
