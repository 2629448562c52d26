/*
 * Checks digest responses against known values, with the password given both as plain text and as
 * a digest, and checks that copies of an authenticator own their strings. The realm and nonce are
 * set before a response is computed, since both enter the digest.
 */
#include "transport/framework/Authenticator.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Copies the response into a string before handing the original back to the authenticator that
// made it.
std::string digest(Authenticator const& a, char const* cmd, char const* url) {
  char const* response = a.computeDigestResponse(cmd, url);
  std::string text(response);
  a.reclaimDigestResponse(response);
  return text;
}

TEST(AuthenticatorTest, DigestResponseMatchesTheRfc2069Example) {
  // The example exchange of RFC 2069 (its printed response has a known
  // erratum; this is the value the algorithm gives).
  Authenticator a("Mufasa", "CircleOfLife");
  a.setRealmAndNonce("testrealm@host.com", "dcd98b7102dd2f0e8b11d0f600bfb0c093");
  EXPECT_EQ(digest(a, "GET", "/dir/index.html"), "1949323746fe6a43ef61f9606e7febea");
}

TEST(AuthenticatorTest, PasswordGivenAsItsDigestGivesTheSameResponse) {
  Authenticator plain("user", "pw");
  plain.setRealmAndNonce("GStreamer Server", "0123456789abcdef");
  // The flag says the password is already a digest. In this scheme that digest covers user name,
  // realm and password together, so it fits only the realm set below.
  Authenticator hashed("user", "0efd735ac096d957d02576878a418242", true);
  hashed.setRealmAndNonce("GStreamer Server", "0123456789abcdef");
  EXPECT_EQ(digest(plain, "DESCRIBE", "rtsp://127.0.0.1:8554/test"), "d5bff16d1f89658029bd0cf58cb03787");
  EXPECT_EQ(digest(hashed, "DESCRIBE", "rtsp://127.0.0.1:8554/test"), "d5bff16d1f89658029bd0cf58cb03787");
}

TEST(AuthenticatorTest, CopiesAreIndependentAndResetClearsEverything) {
  Authenticator a("user", "pw");
  // A null nonce is accepted, and must come through copying as null and not as an empty string.
  a.setRealmAndNonce("realm", nullptr);
  Authenticator copy(a);
  Authenticator assigned;
  assigned = a;
  // Resetting the original after both copies are made would expose strings shared with it.
  a.reset();
  EXPECT_EQ(a.username(), nullptr);
  EXPECT_EQ(a.password(), nullptr);
  EXPECT_EQ(a.realm(), nullptr);
  EXPECT_EQ(a.nonce(), nullptr);
  for (Authenticator const* c : {&copy, &assigned}) {
    EXPECT_STREQ(c->username(), "user");
    EXPECT_STREQ(c->password(), "pw");
    EXPECT_STREQ(c->realm(), "realm");
    EXPECT_EQ(c->nonce(), nullptr);
  }
  // Self-assignment must not release the strings before they have been copied.
  assigned = assigned;
  EXPECT_STREQ(assigned.username(), "user");
}

}  // namespace
