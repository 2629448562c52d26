#pragma once
// SHA-1 (FIPS 180-1) in the shape of the reference code of RFC 3174: a context and
// three operations, and the salted credential digest of the server's older login.
// Called from any thread; a context belongs to one thread at a time.

#include <cstdint>

namespace kestrova {
namespace client {

enum Sha1Status {
    kSha1Success = 0,
    kSha1Null = 1,          // null context, bytes or digest
    kSha1InputTooLong = 2,  // unused: an over-long message corrupts with 1
    kSha1StateError = 3,    // input after the digest was computed
};

constexpr int kSha1DigestSize = 20;

struct Sha1Context {
    uint32_t intermediateHash[kSha1DigestSize / 4];
    uint32_t lengthLow;   // message length in bits
    uint32_t lengthHigh;
    int16_t messageBlockIndex;
    uint8_t messageBlock[64];
    int computed;
    int corrupted;  // 0 while sound
};

int sha1Reset(Sha1Context* context);
int sha1Input(Sha1Context* context, const uint8_t* bytes, unsigned length);
int sha1Result(Sha1Context* context, uint8_t digest[kSha1DigestSize]);

// SHA-1 of secret in upper-case hex, then SHA-1 of salt + that + salt in
// lower-case hex: 40 digits and a NUL into out (41 bytes at least).
void legacyCredentials(const char* secret, const char* salt, char* out);

}  // namespace client
}  // namespace kestrova
