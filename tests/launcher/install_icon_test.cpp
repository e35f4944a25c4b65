// The icon file written at installation: its header, directory and bitmap headers, byte for byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "install.h"

namespace {

std::uint32_t le(const std::string& b, size_t at, int n) {
  std::uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

}  // namespace

TEST(InstallIcon, HeaderAndDirectoryByteForByte) {
  const std::vector<unsigned char> want = {
      0, 0, 1, 0, 7, 0,  // reserved, icon, seven images
      // width, height, colours, reserved, planes (2), bits (2), bytes (4), offset (4)
      16, 16, 0, 0, 0, 0, 32, 0, 0x28, 0x04, 0, 0, 0x76, 0x00, 0, 0,         // 1,064 at 118
      24, 24, 0, 0, 0, 0, 32, 0, 0x28, 0x09, 0, 0, 0x9E, 0x04, 0, 0,         // 2,344 at 1,182
      32, 32, 0, 0, 0, 0, 32, 0, 0x28, 0x10, 0, 0, 0xC6, 0x0D, 0, 0,         // 4,136 at 3,526
      48, 48, 0, 0, 0, 0, 32, 0, 0x28, 0x24, 0, 0, 0xEE, 0x1D, 0, 0,         // 9,256 at 7,662
      64, 64, 0, 0, 0, 0, 32, 0, 0x28, 0x40, 0, 0, 0x16, 0x42, 0, 0,         // 16,424 at 16,918
      128, 128, 0, 0, 0, 0, 32, 0, 0x28, 0x00, 1, 0, 0x3E, 0x82, 0, 0,       // 65,576 at 33,342
      0, 0, 0, 0, 0, 0, 32, 0, 0x28, 0x00, 4, 0, 0x66, 0x82, 1, 0,           // 262,184 at 98,918
  };
  ASSERT_EQ(want.size(), 118u);
  const std::string& ico = kelmaro::iconFileBytes();
  ASSERT_EQ(ico.size(), 361102u);
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(static_cast<unsigned char>(ico[i]), want[i]) << "byte " << i;
}

TEST(InstallIcon, EachImageIsAnUncompressed32BitBitmapOfDoubledHeight) {
  const std::string& ico = kelmaro::iconFileBytes();
  ASSERT_EQ(ico.size(), 361102u);
  const int sizes[] = {16, 24, 32, 48, 64, 128, 256};
  for (int i = 0; i < 7; ++i) {
    SCOPED_TRACE(sizes[i]);
    const std::uint32_t w = sizes[i];
    const size_t at = le(ico, 6 + 16 * i + 12, 4);
    EXPECT_EQ(le(ico, 6 + 16 * i + 8, 4), 40 + w * w * 4);
    EXPECT_EQ(le(ico, at, 4), 40u);          // BITMAPINFOHEADER
    EXPECT_EQ(le(ico, at + 4, 4), w);        // width
    EXPECT_EQ(le(ico, at + 8, 4), 2 * w);    // colour rows and mask
    EXPECT_EQ(le(ico, at + 12, 2), 1u);      // planes
    EXPECT_EQ(le(ico, at + 14, 2), 32u);     // bits per pixel
    EXPECT_EQ(le(ico, at + 16, 4), 0u);      // BI_RGB
    // Not an empty picture: some pixel is opaque.
    bool opaque = false;
    for (size_t p = at + 40 + 3; p < at + 40 + w * w * 4; p += 4) opaque = opaque || ico[p] != 0;
    EXPECT_TRUE(opaque);
  }
}
