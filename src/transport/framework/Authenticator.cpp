/*
 * Stores the credentials and the server's realm and nonce as owned copies, and computes the MD5
 * digest response from them. Constructors and assignment go through the same setters, which free
 * the old strings before copying the new. Realm and nonce must be set before a response is
 * computed, or they count as empty.
 */
#include "transport/framework/Authenticator.h"

#include <openssl/evp.h>

#include <cstring>

#include "transport/framework/strDup.h"

std::string md5Hex(void const* data, size_t length) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  // A failed digest yields an empty string rather than a partial one.
  if (EVP_Digest(data, length, digest, &digestLength, EVP_md5(), nullptr) != 1) return std::string();
  static char const kHex[] = "0123456789abcdef";
  std::string text(2 * digestLength, '0');
  for (unsigned i = 0; i < digestLength; ++i) {
    // High half first: byte 0x3F becomes "3f".
    text[2 * i] = kHex[digest[i] >> 4];
    text[2 * i + 1] = kHex[digest[i] & 0x0F];
  }
  return text;
}

Authenticator::Authenticator()
    : fRealm(nullptr), fNonce(nullptr), fUsername(nullptr), fPassword(nullptr), fPasswordIsMD5(false) {}

// Delegating first sets the pointers to null, which the setter needs because it deletes the old
// values.
Authenticator::Authenticator(char const* username, char const* password, bool passwordIsMD5) : Authenticator() {
  setUsernameAndPassword(username, password, passwordIsMD5);
}

Authenticator::Authenticator(Authenticator const& orig) : Authenticator() {
  assign(orig.fRealm, orig.fNonce, orig.fUsername, orig.fPassword, orig.fPasswordIsMD5);
}

Authenticator& Authenticator::operator=(Authenticator const& rightSide) {
  // Without this test, self-assignment would free the strings before copying them.
  if (&rightSide != this) {
    reset();
    assign(rightSide.fRealm, rightSide.fNonce, rightSide.fUsername, rightSide.fPassword, rightSide.fPasswordIsMD5);
  }
  return *this;
}

Authenticator::~Authenticator() { reset(); }

void Authenticator::reset() {
  resetRealmAndNonce();
  resetUsernameAndPassword();
}

void Authenticator::setRealmAndNonce(char const* realm, char const* nonce) {
  // Frees the old copies first, so the arguments must not be this object's own strings.
  resetRealmAndNonce();
  fRealm = strDup(realm);
  fNonce = strDup(nonce);
}

void Authenticator::setUsernameAndPassword(char const* username, char const* password, bool passwordIsMD5) {
  resetUsernameAndPassword();
  fUsername = strDup(username);
  fPassword = strDup(password);
  fPasswordIsMD5 = passwordIsMD5;
}

void Authenticator::assign(char const* realm, char const* nonce, char const* username, char const* password,
                           bool passwordIsMD5) {
  setRealmAndNonce(realm, nonce);
  setUsernameAndPassword(username, password, passwordIsMD5);
}

void Authenticator::resetRealmAndNonce() {
  delete[] fRealm;
  delete[] fNonce;
  fRealm = fNonce = nullptr;
}

void Authenticator::resetUsernameAndPassword() {
  // The writes go through a volatile pointer, as the compiler could otherwise drop stores to
  // memory that is about to be freed.
  if (fPassword != nullptr) {
    // Leave no password behind in freed memory.
    volatile char* p = fPassword;
    while (*p != '\0') *p++ = '\0';
  }
  delete[] fUsername;
  delete[] fPassword;
  fUsername = fPassword = nullptr;
  fPasswordIsMD5 = false;
}

char const* Authenticator::computeDigestResponse(char const* cmd, char const* url) const {
  auto orEmpty = [](char const* s) { return std::string(s == nullptr ? "" : s); };
  std::string a1 = orEmpty(fUsername) + ":" + orEmpty(fRealm) + ":" + orEmpty(fPassword);
  // With fPasswordIsMD5 the stored password is already the hex hash of username:realm:password, so
  // it is used as it is; hashing it again would give a wrong response.
  std::string ha1 = fPasswordIsMD5 ? orEmpty(fPassword) : md5Hex(a1.data(), a1.size());
  std::string a2 = orEmpty(cmd) + ":" + orEmpty(url);
  std::string ha2 = md5Hex(a2.data(), a2.size());
  // The response is the hash of ha1:nonce:ha2, where ha2 covers the command and URL, so it holds
  // for one command on one URL.
  std::string combined = ha1 + ":" + orEmpty(fNonce) + ":" + ha2;
  // The caller owns the returned copy and hands it back through reclaimDigestResponse.
  return strDup(md5Hex(combined.data(), combined.size()).c_str());
}

void Authenticator::reclaimDigestResponse(char const* responseStr) const { delete[] responseStr; }
