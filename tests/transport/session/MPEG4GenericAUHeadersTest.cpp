/*
 * Feeds parse payloads that begin with access unit headers and checks where the data starts and
 * how large each unit is. The sizes must add up to the bytes present, except that a single unit
 * may claim more than it brings, being a fragment.
 */
#include "transport/session/MPEG4GenericAUHeaders.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Widths in bits of the size, the index and the index delta. The first header holds an index and
// later ones a delta, so both kinds take 13 + 3 = 16 bits.
constexpr MPEG4GenericAUHeaders::Layout kAacHbr{13, 3, 3};

TEST(MPEG4GenericAUHeaders, ChecksSizesAgainstTheBytes) {
  struct Case {
    char const* name;
    std::vector<uint8_t> payload;
    MPEG4GenericAUHeaders::Layout layout;
    bool ok;
    // The two-byte length field plus the headers: 0x0020 announces 32 bits, so 2 + 4 = 6. A layout
    // without header bits has no length field either, hence 0.
    size_t section;
    // Bytes present, not bytes claimed: the fragment's header 0x0100 says 256 >> 3 = 32, but 3
    // follow.
    std::vector<unsigned> sizes;
  } cases[] = {
      // 16 bits of headers: size 3 << 3 | index 0.
      {"one AU", {0x00, 0x10, 0x00, 0x18, 1, 2, 3}, kAacHbr, true, 4, {3}},
      {"two AUs", {0x00, 0x20, 0x00, 0x10, 0x00, 0x18, 1, 2, 5, 6, 7}, kAacHbr, true, 6, {2, 3}},
      {"fragment of a larger AU", {0x00, 0x10, 0x01, 0x00, 1, 2, 3}, kAacHbr, true, 4, {3}},
      {"bytes after the one AU", {0x00, 0x10, 0x00, 0x18, 1, 2, 3, 4}, kAacHbr, false, 0, {}},
      {"bytes after two AUs", {0x00, 0x20, 0x00, 0x10, 0x00, 0x18, 1, 2, 5, 6, 7, 8}, kAacHbr, false, 0, {}},
      {"two AUs larger than the bytes", {0x00, 0x20, 0x00, 0x10, 0x00, 0x20, 1, 2, 3}, kAacHbr, false, 0, {}},
      {"header section past the end", {0x00, 0x40, 0x00, 0x18}, kAacHbr, false, 0, {}},
      {"no AU data", {0x00, 0x10, 0x00, 0x18}, kAacHbr, false, 0, {}},
      {"partial header bits", {0x00, 0x0C, 0x00, 0x18, 1}, kAacHbr, false, 0, {}},
      {"empty header section", {0x00, 0x00, 1, 2}, kAacHbr, false, 0, {}},
      {"zero-size AU among several", {0x00, 0x20, 0x00, 0x00, 0x00, 0x18, 1, 2, 3}, kAacHbr, false, 0, {}},
      {"too short for the length field", {0x00}, kAacHbr, false, 0, {}},
      {"no headers in this layout", {9, 8, 7}, {0, 0, 0}, true, 0, {3}},
      {"size-only headers", {0x00, 0x10, 0x00, 0x02, 1, 2}, {16, 0, 0}, true, 4, {2}},
      {"index-only layout cannot end", {0x00, 0x08, 0x00, 1}, {0, 0, 8}, false, 0, {}},
  };
  for (auto const& c : cases) {
    // No row expects 99, so a successful parse that leaves the offset unset is noticed.
    size_t section = 99;
    std::vector<unsigned> sizes;
    ASSERT_EQ(MPEG4GenericAUHeaders::parse(c.payload.data(), c.payload.size(), c.layout, section, sizes), c.ok)
        << c.name;
    if (!c.ok) continue;
    EXPECT_EQ(section, c.section) << c.name;
    EXPECT_EQ(sizes, c.sizes) << c.name;
  }
}

}  // namespace
