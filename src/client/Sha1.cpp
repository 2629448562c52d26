/*
 * Computes SHA-1 over input that may arrive in pieces, and builds the salted login digest from two
 * such runs. Bytes gather in the context's 64-byte block; each full block is folded into the five
 * hash words, and the result step pads what is left and writes the words out as bytes. A context
 * must be reset before its first input and again before another message. Buffers that held message
 * or digest data are wiped with OPENSSL_cleanse, which the compiler does not optimise away.
 */
#include "client/Sha1.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace kestrova {
namespace client {

namespace {

// bits must be 1 to 31: with 0 the right shift would be by 32, which is undefined for a 32-bit
// word.
uint32_t rotateLeft(uint32_t word, unsigned bits) {
    return (word << bits) | (word >> (32 - bits));
}

// The 80 steps over one full 64-byte block.
void processBlock(Sha1Context* context) {
    static const uint32_t kRoundConstants[4] = {0x5A827999, 0x6ED9EBA1, 0x8F1BBCDC,
                                                0xCA62C1D6};
    uint32_t w[80];
    for (int t = 0; t < 16; ++t) {
        const uint8_t* b = context->messageBlock + 4 * t;
        // SHA-1 reads words big-endian; assembling them by shifts gives the same value on any host
        // byte order.
        w[t] = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    }
    for (int t = 16; t < 80; ++t) w[t] = rotateLeft(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);

    uint32_t a = context->intermediateHash[0], b = context->intermediateHash[1],
             c = context->intermediateHash[2], d = context->intermediateHash[3],
             e = context->intermediateHash[4];
    for (int t = 0; t < 80; ++t) {
        uint32_t f;
        if (t < 20)
            f = (b & c) | (~b & d);
        else if (t < 40 || t >= 60)
            f = b ^ c ^ d;
        else
            f = (b & c) | (b & d) | (c & d);
        uint32_t next = rotateLeft(a, 5) + f + e + w[t] + kRoundConstants[t / 20];
        e = d;
        d = c;
        c = rotateLeft(b, 30);
        b = a;
        a = next;
    }
    // The working words are added to the previous hash, not stored over it, which chains each
    // block to those before it.
    context->intermediateHash[0] += a;
    context->intermediateHash[1] += b;
    context->intermediateHash[2] += c;
    context->intermediateHash[3] += d;
    context->intermediateHash[4] += e;
    // The block is free again; both the input loop and the padding rely on this to write from its
    // start.
    context->messageBlockIndex = 0;
    OPENSSL_cleanse(w, sizeof w);
}

// 0x80, zeros, and the bit length as a 64-bit big-endian number.
void padMessage(Sha1Context* context) {
    // There is room for this byte, because the input step never leaves a full block behind.
    context->messageBlock[context->messageBlockIndex++] = 0x80;
    // The length needs the last 8 bytes. A 55-byte tail reaches index 56 here and fits in one
    // block; a 56-byte tail reaches 57, so this block is zero-filled and processed and the length
    // goes into a second one.
    if (context->messageBlockIndex > 56) {
        while (context->messageBlockIndex < 64) context->messageBlock[context->messageBlockIndex++] = 0;
        processBlock(context);
    }
    while (context->messageBlockIndex < 56) context->messageBlock[context->messageBlockIndex++] = 0;
    for (int i = 0; i < 4; ++i) {
        // For a 3-byte message the length is 24 bits, so byte 63 becomes 0x18 and the seven before
        // it are 0.
        context->messageBlock[56 + i] = uint8_t(context->lengthHigh >> (24 - 8 * i));
        context->messageBlock[60 + i] = uint8_t(context->lengthLow >> (24 - 8 * i));
    }
    processBlock(context);
}

void writeHex(const uint8_t* digest, const char* format, char* out) {
    // Each call writes two digits and a NUL that the next call overwrites, so out needs 41 bytes
    // for the 20-byte digest.
    for (int i = 0; i < kSha1DigestSize; ++i) std::snprintf(out + 2 * i, 3, format, digest[i]);
}

}  // namespace

int sha1Reset(Sha1Context* context) {
    if (context == nullptr) return kSha1Null;
    // The message block is not cleared: with the index at 0, input or padding writes each byte
    // before it is processed.
    context->intermediateHash[0] = 0x67452301;
    context->intermediateHash[1] = 0xEFCDAB89;
    context->intermediateHash[2] = 0x98BADCFE;
    context->intermediateHash[3] = 0x10325476;
    context->intermediateHash[4] = 0xC3D2E1F0;
    context->lengthLow = context->lengthHigh = 0;
    context->messageBlockIndex = 0;
    context->computed = 0;
    context->corrupted = 0;
    return kSha1Success;
}

int sha1Input(Sha1Context* context, const uint8_t* bytes, unsigned length) {
    // Tested before the pointers, so an empty input succeeds even with a null context or null
    // bytes.
    if (length == 0) return kSha1Success;
    if (context == nullptr || bytes == nullptr) return kSha1Null;
    if (context->computed) {
        // The error sticks: later calls for the digest fail too, until the context is reset.
        context->corrupted = kSha1StateError;
        return kSha1StateError;
    }
    if (context->corrupted != 0) return context->corrupted;
    for (unsigned i = 0; i < length; ++i) {
        context->messageBlock[context->messageBlockIndex++] = bytes[i];
        context->lengthLow += 8;
        // The low word grows in steps of 8, so it wraps to exactly 0, first after 2^29 bytes, and
        // the carry goes into the high word.
        if (context->lengthLow == 0 && ++context->lengthHigh == 0) {
            // More than 2^64 bits: the length cannot be written.
            context->corrupted = 1;
            return context->corrupted;
        }
        if (context->messageBlockIndex == 64) processBlock(context);
    }
    return kSha1Success;
}

int sha1Result(Sha1Context* context, uint8_t digest[kSha1DigestSize]) {
    if (context == nullptr || digest == nullptr) return kSha1Null;
    if (context->corrupted != 0) return context->corrupted;
    // Padding changes the hash, so it runs once; a repeated call just copies the same digest
    // again.
    if (!context->computed) {
        padMessage(context);
        OPENSSL_cleanse(context->messageBlock, sizeof context->messageBlock);
        context->lengthLow = context->lengthHigh = 0;
        context->computed = 1;
    }
    for (int i = 0; i < kSha1DigestSize; ++i)
        digest[i] = uint8_t(context->intermediateHash[i / 4] >> (24 - 8 * (i % 4)));
    return kSha1Success;
}

void legacyCredentials(const char* secret, const char* salt, char* out) {
    // Null arguments are read as empty text.
    const char* saltText = salt == nullptr ? "" : salt;
    const char* secretText = secret == nullptr ? "" : secret;
    Sha1Context context;
    uint8_t digest[kSha1DigestSize];
    sha1Reset(&context);
    sha1Input(&context, reinterpret_cast<const uint8_t*>(secretText),
              uint32_t(std::strlen(secretText)));
    sha1Result(&context, digest);
    char upper[2 * kSha1DigestSize + 1];
    writeHex(digest, "%02X", upper);

    // The hex digits must be written out before this point, because the second run reuses both
    // context and digest. With a two-character salt the hashed text is 2 + 40 + 2 = 44 characters.
    std::string salted = std::string(saltText) + upper + saltText;
    sha1Reset(&context);
    sha1Input(&context, reinterpret_cast<const uint8_t*>(salted.data()), unsigned(salted.size()));
    sha1Result(&context, digest);
    writeHex(digest, "%02x", out);

    OPENSSL_cleanse(digest, sizeof digest);
    OPENSSL_cleanse(upper, sizeof upper);
    OPENSSL_cleanse(&salted[0], salted.size());
    OPENSSL_cleanse(&context, sizeof context);
}

}  // namespace client
}  // namespace kestrova
