/*
 * Checks the decoders that turn text into bytes: Base64, pairs of hexadecimal digits, and
 * comma-separated lists of Base64 parameter sets. The decoders return an array the caller deletes
 * and report its size or count through a reference. Base64 and hexadecimal text that is refused
 * gives null and size 0, while a bad piece within a list only leaves its own record empty.
 */
#include <gtest/gtest.h>

#include <string>

#include "transport/framework/Base64.h"
#include "transport/framework/HexConfig.h"
#include "transport/framework/SPropRecord.h"

namespace {

std::string encode(std::string const& bytes) {
  char* text = base64Encode(bytes.data(), static_cast<unsigned>(bytes.size()));
  std::string result(text);
  delete[] text;
  return result;
}

// Decoded bytes, or "<null>" when refused.
std::string decode(char const* text, bool trim = false) {
  // Starts at an odd value, so the check for 0 below proves that a refusal writes the size.
  unsigned size = 12345;
  unsigned char* bytes = base64Decode(text, size, trim);
  if (bytes == nullptr) {
    EXPECT_EQ(size, 0u);
    return "<null>";
  }
  // Built with the explicit size, because decoded bytes may contain zeros.
  std::string result(reinterpret_cast<char*>(bytes), size);
  delete[] bytes;
  return result;
}

TEST(Base64Test, KnownTextsRoundTrip) {
  struct Case {
    std::string bytes;
    char const* text;
  } const cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"user:pw", "dXNlcjpwdw=="},
      {std::string("\x00\xff\xfe\x80", 4), "AP/+gA=="},
  };
  for (Case const& c : cases) {
    EXPECT_EQ(encode(c.bytes), c.text);
    EXPECT_EQ(decode(c.text), c.bytes) << c.text;
  }
  // Covers all 256 byte values. As 256 is 85 groups of three and one byte over, the text also ends
  // in a padded group.
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(decode(encode(all).c_str()), all);
}

// Four characters carry three bytes. In "Zm9vY" the fifth holds just six bits, too few for a byte,
// so the whole text is refused, while "Zm9vYg" has two trailing characters and yields one more
// byte. Padding alone decodes to an empty result, which is not a refusal.
TEST(Base64Test, MalformedTextIsRefusedOrCutWhereTheCaseSays) {
  struct Case {
    char const* text;
    std::string expected;
  } const cases[] = {
      {"Zm9v!Yg==", "<null>"},        // character outside the alphabet
      {"Zm9vY", "<null>"},            // a lone trailing character holds no byte
      {"Zm9vYg", "foob"},             // missing padding
      {"Zm 9v\r\nYg==", "foob"},      // white space skipped
      {"Zm8=Zm9v", "fo"},             // data after padding ignored
      {"====", ""},
  };
  for (Case const& c : cases) EXPECT_EQ(decode(c.text), c.expected) << c.text;
  unsigned size = 7;
  EXPECT_EQ(base64Decode(nullptr, size), nullptr);
  EXPECT_EQ(size, 0u);
}

TEST(Base64Test, TrailingZerosAreTrimmedOnRequest) {
  // The text holds the bytes 00 01 00 00. Trimming drops the zeros after the 01 and keeps the one
  // before it.
  EXPECT_EQ(decode("AAEAAA==", true), std::string("\x00\x01", 2));
  EXPECT_EQ(decode("AAEAAA==", false), std::string("\x00\x01\x00\x00", 4));
}

TEST(HexConfigTest, PairsOfDigitsBecomeBytes) {
  struct Case {
    char const* text;
    std::string expected;  // "<null>" when refused
  } const cases[] = {
      {"1188", "\x11\x88"}, {"aBcD", "\xab\xcd"}, {"", "<null>"}, {"118", "<null>"}, {"11g8", "<null>"},
  };
  for (Case const& c : cases) {
    unsigned size = 99;
    unsigned char* bytes = parseGeneralConfigStr(c.text, size);
    std::string got = bytes == nullptr ? "<null>" : std::string(reinterpret_cast<char*>(bytes), size);
    if (bytes == nullptr) {
      EXPECT_EQ(size, 0u);
    }
    // Also reached with null after a refusal, where delete[] does nothing.
    delete[] bytes;
    EXPECT_EQ(got, c.expected) << c.text;
  }
  unsigned size = 5;
  EXPECT_EQ(parseGeneralConfigStr(nullptr, size), nullptr);
}

TEST(SPropParameterSetsTest, EachCommaSeparatedSetIsDecoded) {
  unsigned count = 0;
  // SPS and PPS of a small x264 stream.
  SPropRecord* records = parseSPropParameterSets("Z0LAHtkDxWhAAAADAEAAAAwDxYuS,aMuMsg==", count);
  ASSERT_EQ(count, 2u);
  // 28 characters without padding give 7 groups of 3 bytes, so 21.
  EXPECT_EQ(records[0].sPropLength, 21u);
  // The low five bits of the first byte give the H.264 unit type: 0x67 is type 7, a sequence
  // parameter set, and 0x68 below is type 8, a picture parameter set.
  EXPECT_EQ(records[0].sPropBytes[0], 0x67);
  EXPECT_EQ(records[1].sPropLength, 4u);
  EXPECT_EQ(records[1].sPropBytes[0], 0x68);
  EXPECT_EQ(records[1].sPropBytes[3], 0xb2);
  delete[] records;

  // The empty piece and the malformed one still count, so a record's index matches its position in
  // the list.
  records = parseSPropParameterSets("Z0I=,,#bad", count);
  ASSERT_EQ(count, 3u);
  EXPECT_EQ(records[0].sPropLength, 2u);
  EXPECT_EQ(records[1].sPropLength, 0u);
  EXPECT_EQ(records[2].sPropLength, 0u);
  EXPECT_EQ(records[2].sPropBytes, nullptr);
  delete[] records;

  EXPECT_EQ(parseSPropParameterSets(nullptr, count), nullptr);
  EXPECT_EQ(count, 0u);
}

}  // namespace
