/*
 * Splits a list at a separator and drops empty entries: with ':' the text "a::b:" gives a and b,
 * and an empty list gives none.
 */
#include "pathlist.h"

namespace kelmaro {

std::vector<std::string> splitPathList(const std::string& list, char separator) {
  std::vector<std::string> out;
  for (std::size_t start = 0;;) {
    std::size_t end = list.find(separator, start);
    std::string entry = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!entry.empty()) out.push_back(entry);
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

}  // namespace kelmaro
