// The embedded trees: bytes as stored, hidden files left out, and the content types the
// real web tree is served with.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "fixture.h"
#include "routes.h"
#include "support.h"

namespace fs = std::filesystem;

// Comparing two name sets catches both a file missing from the embedded tree and one embedded
// without a counterpart on disk.
TEST(Embed, TestTreeHoldsEveryFileByteForByte) {
  const std::string root = KELMARO_TEST_TREE_DIR;
  std::set<std::string> onDisk, embedded;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::string rel = fs::relative(e.path(), root).generic_string();
    // Only the first character of the whole relative path is looked at, so this filter drops dot
    // names at the top of the tree, not those in subfolders.
    if (rel[0] != '.') onDisk.insert(rel);
  }
  for (const kelmaro::EmbeddedFile& f : kelmaro::testTree()) {
    embedded.insert(std::string(f.name()));
    EXPECT_EQ(f.data(), ktest::readFile(root + "/" + std::string(f.name()))) << f.name();
  }
  EXPECT_EQ(embedded, onDisk);
  EXPECT_EQ(kelmaro::testTree().find(".hidden"), nullptr);
}

TEST(Embed, RealWebTreeAndItsContentTypes) {
  const kelmaro::FileTree& web = kelmaro::webTree();
  ASSERT_NE(web.find("index.html"), nullptr);
  std::size_t files = 0;
  // Here the file's own name decides, at every depth, unlike the path test above.
  for (const auto& e : fs::recursive_directory_iterator(KELMARO_WEB_DIR))
    if (e.is_regular_file() && e.path().filename().string()[0] != '.') ++files;
  EXPECT_EQ(web.count, files) << "rebuild after adding files under web/";
  struct Type {
    const char* ext;
    const char* type;
  } types[] = {
      {".html", "text/html; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".png", "image/png"}, {".mp3", "audio/mpeg"},
  };
  for (const kelmaro::EmbeddedFile& f : web) {
    std::string name(f.name());
    for (const Type& t : types) {
      // The size check keeps the subtraction from wrapping and skips a name that is nothing but
      // the extension. For "style.css" the comparison starts at 9 - 4 = 5. Files with other
      // extensions pass unchecked.
      if (name.size() > strlen(t.ext) && name.compare(name.size() - strlen(t.ext), std::string::npos, t.ext) == 0) {
        EXPECT_EQ(kelmaro::contentType(name), t.type) << name;
      }
    }
  }
  EXPECT_NE(web.find("style.css"), nullptr);
  EXPECT_NE(web.find("icon.png"), nullptr);
}

TEST(Embed, IconFileHasSevenUncompressedImages) {
  std::string_view ico = kelmaro::kelmaroIco();
  // The size is the exact sum of the parts: a 6-byte header, 7 entries of 16 bytes, 7 bitmap
  // headers of 40 and 90176 pixels of 4 bytes, 6 + 112 + 280 + 360704 = 361102.
  ASSERT_EQ(ico.size(), 361102u);
  // Numbers in an icon file are little-endian. The casts keep a byte of 0x80 or more from being
  // sign-extended into the upper bits.
  auto u16 = [&](std::size_t at) { return static_cast<unsigned>(static_cast<unsigned char>(ico[at]) | static_cast<unsigned char>(ico[at + 1]) << 8); };
  auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
  EXPECT_EQ(u16(0), 0u);
  EXPECT_EQ(u16(2), 1u);
  EXPECT_EQ(u16(4), 7u);
  const unsigned sizes[] = {16, 24, 32, 48, 64, 128, 256};
  for (int i = 0; i < 7; ++i) {
    // Directory entries follow the 6-byte header, so the third one (i = 2) starts at 38.
    std::size_t e = 6 + 16 * i;
    unsigned n = sizes[i];
    // The width field is one byte, so 256 is stored as 0.
    EXPECT_EQ(static_cast<unsigned char>(ico[e]), n % 256);
    EXPECT_EQ(u16(e + 6), 32u);
    unsigned bytes = u32(e + 8), offset = u32(e + 12);
    EXPECT_EQ(bytes, 40 + n * n * 4);
    EXPECT_EQ(u32(offset), 40u);           // bitmap header
    EXPECT_EQ(u32(offset + 4), n);         // width
    EXPECT_EQ(u32(offset + 8), 2 * n);     // height: colour rows and mask
    EXPECT_EQ(u16(offset + 14), 32u);      // bits per pixel
    EXPECT_EQ(u32(offset + 16), 0u);       // uncompressed
  }
}
