// SHA-1 against the FIPS 180-1 messages fed in random splits, with OpenSSL's
// EVP digest as the oracle; the reference shape's return codes; the older
// salted credentials.

#include "client/Sha1.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace kestrova::client;

namespace {

std::string hex(const uint8_t* bytes, size_t size, bool upper = false) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

std::string oracle(const std::string& message, bool upper = false) {
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_Digest(message.data(), message.size(), digest, &length, EVP_sha1(), nullptr);
  return hex(digest, length, upper);
}

std::string sha1InPieces(const std::string& message, std::mt19937& random) {
  Sha1Context context;
  EXPECT_EQ(sha1Reset(&context), kSha1Success);
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(message.data());
  size_t at = 0;
  while (at < message.size()) {
    size_t piece = std::uniform_int_distribution<size_t>(0, 150)(random);
    piece = std::min(piece, message.size() - at);
    EXPECT_EQ(sha1Input(&context, bytes + at, unsigned(piece)), kSha1Success);
    at += piece;
  }
  uint8_t digest[kSha1DigestSize];
  EXPECT_EQ(sha1Result(&context, digest), kSha1Success);
  return hex(digest, sizeof digest);
}

}  // namespace

TEST(Sha1Test, DigestsTheStandardMessagesFedInAnySplit) {
  struct Case {
    std::string message;
    const char* digest;  // FIPS 180-1, appendix A and B; null: the oracle decides
  };
  const std::vector<Case> cases = {
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      // Lengths around the padding's block boundary.
      {std::string(55, 'x'), nullptr},
      {std::string(56, 'x'), nullptr},
      {std::string(63, 'x'), nullptr},
      {std::string(64, 'x'), nullptr},
      {std::string(65, 'x'), nullptr},
      {std::string(119, '\0'), nullptr},
  };
  std::mt19937 random(20261216);
  for (const auto& c : cases) {
    std::string expected = c.digest != nullptr ? c.digest : oracle(c.message);
    EXPECT_EQ(oracle(c.message), expected);
    for (int round = 0; round < 3; ++round)
      EXPECT_EQ(sha1InPieces(c.message, random), expected) << c.message.size() << " bytes";
  }
}

TEST(Sha1Test, ReturnCodesFollowTheReferenceShape) {
  Sha1Context context;
  uint8_t digest[kSha1DigestSize];
  const uint8_t byte = 'a';
  EXPECT_EQ(sha1Reset(nullptr), kSha1Null);
  EXPECT_EQ(sha1Input(nullptr, &byte, 0), kSha1Success);  // length 0 checks nothing
  EXPECT_EQ(sha1Input(nullptr, &byte, 1), kSha1Null);
  ASSERT_EQ(sha1Reset(&context), kSha1Success);
  EXPECT_EQ(sha1Input(&context, nullptr, 1), kSha1Null);
  EXPECT_EQ(sha1Result(nullptr, digest), kSha1Null);
  EXPECT_EQ(sha1Result(&context, nullptr), kSha1Null);

  // After the result: input is a state error, and so is every later result.
  ASSERT_EQ(sha1Input(&context, &byte, 1), kSha1Success);
  ASSERT_EQ(sha1Result(&context, digest), kSha1Success);
  uint8_t again[kSha1DigestSize];
  ASSERT_EQ(sha1Result(&context, again), kSha1Success);  // the same digest, again
  EXPECT_EQ(std::memcmp(digest, again, sizeof digest), 0);
  EXPECT_EQ(hex(digest, sizeof digest), oracle("a"));
  EXPECT_EQ(sha1Input(&context, &byte, 1), kSha1StateError);
  EXPECT_EQ(context.corrupted, kSha1StateError);
  EXPECT_EQ(sha1Result(&context, digest), kSha1StateError);
  EXPECT_EQ(sha1Input(&context, &byte, 1), kSha1StateError);

  // A message longer than 2^64 - 1 bits corrupts the context; the call that
  // overflows reports it.
  ASSERT_EQ(sha1Reset(&context), kSha1Success);
  context.lengthLow = 0xFFFFFFF8u;
  context.lengthHigh = 0xFFFFFFFFu;
  EXPECT_EQ(sha1Input(&context, &byte, 1), 1);
  EXPECT_EQ(context.corrupted, 1);
  EXPECT_EQ(sha1Input(&context, &byte, 1), 1);
  EXPECT_EQ(sha1Result(&context, digest), 1);
}

TEST(Sha1Test, LegacyCredentialsSaltTheUpperCaseDigest) {
  struct Case {
    const char* secret;
    const char* salt;
  };
  const std::vector<Case> cases = {
      {"secret", "k3y"}, {"secret", ""}, {"", "salt"}, {"", ""}, {"p\xc3\xa4ss w0rd", "0123456789"},
  };
  for (const auto& c : cases) {
    char out[64];
    std::memset(out, '#', sizeof out);
    legacyCredentials(c.secret, c.salt, out);
    std::string expected = oracle(std::string(c.salt) + oracle(c.secret, true) + c.salt);
    EXPECT_EQ(std::string(out), expected) << c.secret << "/" << c.salt;
    EXPECT_EQ(std::strlen(out), 40u);
    EXPECT_EQ(out[41], '#');  // nothing written past the terminator
  }
}
