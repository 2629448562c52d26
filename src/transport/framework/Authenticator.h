#pragma once
// Credentials for RTSP requests: user name and password, and the realm and
// nonce of the server's last challenge. With a nonce, requests answer with a
// Digest response (RFC 2069 form: no qop); without one, with Basic.
// One thread at a time.

#include <string>

class Authenticator {
 public:
  Authenticator();
  Authenticator(char const* username, char const* password, bool passwordIsMD5 = false);
  Authenticator(Authenticator const& orig);
  Authenticator& operator=(Authenticator const& rightSide);
  ~Authenticator();

  // Clears everything.
  void reset();
  void setRealmAndNonce(char const* realm, char const* nonce);
  // passwordIsMD5: the password is already MD5(username:realm:password) in hex.
  void setUsernameAndPassword(char const* username, char const* password, bool passwordIsMD5 = false);

  // Null when not set.
  char const* realm() const { return fRealm; }
  char const* nonce() const { return fNonce; }
  char const* username() const { return fUsername; }
  char const* password() const { return fPassword; }

  // MD5(MD5(username:realm:password):nonce:MD5(cmd:url)) as 32 lower-case
  // hex digits; release it with reclaimDigestResponse.
  char const* computeDigestResponse(char const* cmd, char const* url) const;
  void reclaimDigestResponse(char const* responseStr) const;

 private:
  void assign(char const* realm, char const* nonce, char const* username, char const* password,
              bool passwordIsMD5);
  void resetRealmAndNonce();
  void resetUsernameAndPassword();

  char* fRealm;
  char* fNonce;
  char* fUsername;
  char* fPassword;
  bool fPasswordIsMD5;
};

// The MD5 digest of the data as 32 lower-case hex digits.
std::string md5Hex(void const* data, size_t length);
