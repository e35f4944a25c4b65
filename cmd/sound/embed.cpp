/*
 * Finds embedded files by exact, case-sensitive path in a linear scan; the first match is
 * returned.
 */
#include "embed.h"

namespace kelmaro {

const EmbeddedFile* FileTree::find(std::string_view path) const {
  for (const EmbeddedFile& f : *this)
    if (f.name() == path) return &f;
  return nullptr;
}

std::string_view kelmaroIco() {
  const EmbeddedFile* f = iconTree().find(kIconFile);
  return f ? f->data() : std::string_view{};
}

}  // namespace kelmaro
