// Files embedded in the executable at build time (see cmake/embed.cmake).
#pragma once
#include <cstddef>
#include <string_view>

namespace kelmaro {

struct EmbeddedFile {
  const char* path;   // relative, '/'-separated, e.g. "js/ui.js"
  const char* begin;  // file bytes
  const char* end;
  std::string_view name() const { return path; }
  std::string_view data() const { return {begin, static_cast<std::size_t>(end - begin)}; }
};

struct FileTree {
  const EmbeddedFile* files;
  std::size_t count;
  // The file at a relative path, or null.
  const EmbeddedFile* find(std::string_view path) const;
  const EmbeddedFile* begin() const { return files; }
  const EmbeddedFile* end() const { return files + count; }
};

// The served tree, rooted at the web folder.
const FileTree& webTree();
// The icon file's name, in the program's resources and in the install folder.
inline constexpr char kIconFile[] = "kelmaro.ico";
// The program's icon resources; holds kIconFile.
const FileTree& iconTree();
// Bytes of the icon file (empty if it was not embedded).
std::string_view kelmaroIco();

}  // namespace kelmaro
