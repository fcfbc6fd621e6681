/*
 * Compares digests with known values, then checks that the way input is cut into Update calls
 * doesn't change the result. The lengths and cuts gather around MD5's 64-byte block, where
 * buffering and padding change course.
 */
#include "sorvel/base/md5.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sorvel::base {
namespace {

// The bytes repeat every 251, which shares no factor with 64, so neighbouring blocks differ and a
// block that is skipped or fed twice changes the digest.
std::string pattern(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(i % 251));
  return s;
}

TEST(Md5, Rfc1321SuiteAndPaddingBoundaries) {
  struct Case {
    std::string input;
    const char* hex;
  };
  const std::vector<Case> cases = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      // Padding of 64, 56 and 64 bytes (values from an independent MD5).
      {pattern(56), "51fdd1acda72405dfdfa03fcb85896d7"},
      {pattern(64), "b2d3f56bc197fd985d5965079b5e7148"},
      {pattern(120), "b7ba1efc6022e9ed272f00b8831e26e6"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Md5Hex(Md5Digest(c.input)), c.hex) << c.input.size() << " bytes";
  }
}

TEST(Md5, PiecesGiveTheDigestOfOnePass) {
  const std::string data = pattern(300);
  const auto whole = Md5Digest(data);
  // A cut at 0 makes the first Update empty; 63, 64 and 65 leave a block one byte short, exactly
  // full and one byte over; 299 leaves a single byte for the second call.
  for (const std::size_t cut : {0, 1, 55, 63, 64, 65, 128, 299}) {
    Md5 md5;
    md5.Update(std::string_view(data).substr(0, cut));
    md5.Update(std::string_view(data).substr(cut));
    EXPECT_EQ(md5.Final(), whole) << "cut at " << cut;
  }
  // One byte at a time, and a state used again after Final.
  Md5 md5;
  (void)md5.Final();
  // Starts after a Final on no input, so a match also proves that nothing of that padding remains.
  for (const char c : data) md5.Update(std::string_view(&c, 1));
  EXPECT_EQ(md5.Final(), whole);
}

}  // namespace
}  // namespace sorvel::base
