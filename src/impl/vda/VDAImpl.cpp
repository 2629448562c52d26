/*
 * Copies picture planes through a small aligned buffer, one band of rows at a time, so that source
 * memory which is slow to read is read in wide aligned loads. CopyPlane moves a plane unchanged,
 * and SplitPlanes separates byte pairs into two planes. Both share the band loop in throughCache
 * and turn to plain loops when the buffer cannot hold a row. The picture methods use the object's
 * one buffer, so calls on the same object must not overlap.
 */
#include "impl/vda/VDAImpl.h"

#include <emmintrin.h>
#include <smmintrin.h>
#include <tmmintrin.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/cpu.h>
#include <libavutil/frame.h>
}

namespace kestrova {
namespace media {

namespace {

// Read once at start-up. Functions with a target attribute may run only when the matching flag is
// set, or the processor meets an unknown instruction.
const int gCpuFlags = av_get_cpu_flags();

bool aligned16(const void* p) { return (reinterpret_cast<uintptr_t>(p) & 0x0f) == 0; }

// 1 gives 16, 16 stays 16 and 17 gives 32; 0 stays 0.
size_t roundUp16(size_t n) { return (n + 15) & ~static_cast<size_t>(15); }

// Unaligned stores, because copyToCache aligns to the source and the matching place in the cache
// row may then be off a 16-byte boundary.
inline void store64(uint8_t* to, __m128i a, __m128i b, __m128i c, __m128i d) {
  __m128i* t = reinterpret_cast<__m128i*>(to);
  _mm_storeu_si128(t, a);
  _mm_storeu_si128(t + 1, b);
  _mm_storeu_si128(t + 2, c);
  _mm_storeu_si128(t + 3, d);
}

// 64 bytes from a 16-byte aligned source into `to`, with streaming loads.
__attribute__((target("sse4.1"))) inline void load64Streaming(uint8_t* to, const uint8_t* from) {
  __m128i* s = reinterpret_cast<__m128i*>(const_cast<uint8_t*>(from));
  store64(to, _mm_stream_load_si128(s), _mm_stream_load_si128(s + 1), _mm_stream_load_si128(s + 2),
          _mm_stream_load_si128(s + 3));
}

// Aligned loads fault on an address that is no multiple of 16, so the caller has to reach a
// boundary first.
inline void load64(uint8_t* to, const uint8_t* from) {
  const __m128i* s = reinterpret_cast<const __m128i*>(from);
  store64(to, _mm_load_si128(s), _mm_load_si128(s + 1), _mm_load_si128(s + 2), _mm_load_si128(s + 3));
}

// Rows of the source into the cache (rows `cachePitch` apart).
void copyToCache(uint8_t* cache, size_t cachePitch, const uint8_t* src, size_t srcPitch, size_t rowBytes,
                 unsigned rows) {
  bool streaming = (gCpuFlags & VDAImpl::kSse41) != 0;
  for (unsigned y = 0; y < rows; ++y) {
    const uint8_t* s = src + y * srcPitch;
    uint8_t* c = cache + y * cachePitch;
    size_t x = 0;
    // Single bytes up to the first aligned source address. For a 100-byte row starting 5 past a
    // boundary this copies 11, the block loop 64 and the last loop 25.
    while (x < rowBytes && !aligned16(s + x)) {
      c[x] = s[x];
      ++x;
    }
    if (streaming) {
      for (; x + 64 <= rowBytes; x += 64) load64Streaming(c + x, s + x);
    } else {
      for (; x + 64 <= rowBytes; x += 64) load64(c + x, s + x);
    }
    for (; x < rowBytes; ++x) c[x] = s[x];
  }
}

void copyFromCache(uint8_t* dst, size_t dstPitch, const uint8_t* cache, size_t cachePitch, size_t rowBytes,
                   unsigned rows) {
  for (unsigned y = 0; y < rows; ++y) {
    uint8_t* d = dst + y * dstPitch;
    const uint8_t* c = cache + y * cachePitch;
    size_t x = 0;
    // Streaming stores need an aligned target. Steps of 64 keep the alignment, so testing the
    // row's start is enough; other rows take the unaligned stores.
    bool nonTemporal = aligned16(d);
    for (; x + 64 <= rowBytes; x += 64) {
      const __m128i* s = reinterpret_cast<const __m128i*>(c + x);
      __m128i* t = reinterpret_cast<__m128i*>(d + x);
      __m128i a = _mm_loadu_si128(s);
      __m128i b = _mm_loadu_si128(s + 1);
      __m128i cc = _mm_loadu_si128(s + 2);
      __m128i dd = _mm_loadu_si128(s + 3);
      if (nonTemporal) {
        _mm_stream_si128(t, a);
        _mm_stream_si128(t + 1, b);
        _mm_stream_si128(t + 2, cc);
        _mm_stream_si128(t + 3, dd);
      } else {
        _mm_storeu_si128(t, a);
        _mm_storeu_si128(t + 1, b);
        _mm_storeu_si128(t + 2, cc);
        _mm_storeu_si128(t + 3, dd);
      }
    }
    for (; x < rowBytes; ++x) d[x] = c[x];
  }
}

// 16 cache bytes of 8 pairs: first bytes to u, second bytes to v.
__attribute__((target("ssse3"))) inline void split16(uint8_t* u, uint8_t* v, const uint8_t* c) {
  // Turns u0 v0 u1 v1 ... u7 v7 into u0 ... u7 followed by v0 ... v7.
  const __m128i order = _mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
  __m128i x = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c)), order);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(u), x);
  // The shift by 8 bytes brings the second half down, since the store writes only the low 8 bytes.
  _mm_storel_epi64(reinterpret_cast<__m128i*>(v), _mm_srli_si128(x, 8));
}

void splitFromCache(uint8_t* dstU, size_t dstUPitch, uint8_t* dstV, size_t dstVPitch, const uint8_t* cache,
                    size_t cachePitch, unsigned pairs, unsigned rows) {
  bool shuffle = (gCpuFlags & AV_CPU_FLAG_SSSE3) != 0;
  for (unsigned y = 0; y < rows; ++y) {
    uint8_t* u = dstU + y * dstUPitch;
    uint8_t* v = dstV + y * dstVPitch;
    const uint8_t* c = cache + y * cachePitch;
    unsigned x = 0;
    if (shuffle) {
      // One turn takes 32 pairs, or 64 cache bytes, in four steps of 8. Of 100 pairs, 96 go this
      // way and the loop below does the last 4.
      for (; x + 32 <= pairs; x += 32) {
        for (unsigned k = 0; k < 32; k += 8) split16(u + x + k, v + x + k, c + 2 * (x + k));
      }
    }
    for (; x < pairs; ++x) {
      u[x] = c[2 * x];
      v[x] = c[2 * x + 1];
    }
  }
}

// Whether rows of `rowBytes` can go through the cache: at least one row
// must fit, and the cache must be 16-byte aligned.
bool cacheFits(const uint8_t* cache, size_t cacheSize, size_t rowBytes) {
  // An empty row is refused because its rounded size of 0 would be the divisor in throughCache.
  return cache != nullptr && aligned16(cache) && rowBytes > 0 && roundUp16(rowBytes) <= cacheSize;
}

// Both copies: source rows into the cache band by band, then out again.
// Only for a cache that fits (cacheFits).
template <typename FromCache>
void throughCache(const uint8_t* src, size_t srcPitch, size_t rowBytes, uint8_t* cache, size_t cacheSize,
                  unsigned height, FromCache fromCache) {
  const size_t w16 = roundUp16(rowBytes);
  // A 4096-byte cache and rows of 1920 bytes give bands of 2 rows, so a height of 5 is copied as
  // 2, 2 and 1.
  const size_t hstep = cacheSize / w16;
  for (unsigned y = 0; y < height;) {
    unsigned rows = static_cast<unsigned>(hstep < height - y ? hstep : height - y);
    // Streaming loads may be weakly ordered on uncached memory; the fences keep each band's reads
    // and writes apart from what comes before and after.
    _mm_mfence();
    copyToCache(cache, w16, src + y * srcPitch, srcPitch, rowBytes, rows);
    _mm_mfence();
    fromCache(y, rows, w16);
    y += rows;
  }
  // Completes the streaming stores of the last band before the caller goes on.
  _mm_mfence();
}

}  // namespace

int VDAImpl::processorFeatures() { return gCpuFlags; }

// Copying works without a cache as well: cacheFits refuses null, and the plain loops take over.
VDAImpl::VDAImpl() : cache_(nullptr), cacheSize_(0) {}

VDAImpl::~VDAImpl() { freeCache(); }

// Returns 0 or the error number of posix_memalign. The old cache is freed first, so after a
// failure there is none.
int VDAImpl::allocateCache(unsigned size) {
  freeCache();
  size_t bytes = roundUp16(size);
  // At least 4096 bytes: a request for 1000 gives 4096, one for 5000 gives 5008.
  if (bytes < 4096) bytes = 4096;
  void* p = nullptr;
  int err = posix_memalign(&p, 16, bytes);
  if (err != 0) return err;
  cache_ = static_cast<uint8_t*>(p);
  cacheSize_ = bytes;
  return 0;
}

// Can be called repeatedly, since free accepts null.
void VDAImpl::freeCache() {
  free(cache_);
  cache_ = nullptr;
  cacheSize_ = 0;
}

void VDAImpl::CopyPlane(uint8_t* dst, size_t dstPitch, const uint8_t* src, size_t srcPitch, uint8_t* cache,
                        size_t cacheSize, unsigned width, unsigned height) {
  if (!cacheFits(cache, cacheSize, width)) {
    // A row wider than the cache: plain row copies, slower on uncached
    // memory but complete.
    for (unsigned y = 0; y < height; ++y) memcpy(dst + y * dstPitch, src + y * srcPitch, width);
    return;
  }
  // y is the band's first row, so the destination moves down while each band starts again at the
  // beginning of the cache.
  throughCache(src, srcPitch, width, cache, cacheSize, height, [&](unsigned y, unsigned rows, size_t w16) {
    copyFromCache(dst + y * dstPitch, dstPitch, cache, w16, width, rows);
  });
}

// width counts pairs, so a source row is twice as many bytes: 960 pairs take 1920.
void VDAImpl::SplitPlanes(uint8_t* dstU, size_t dstUPitch, uint8_t* dstV, size_t dstVPitch, const uint8_t* src,
                          size_t srcPitch, uint8_t* cache, size_t cacheSize, unsigned width, unsigned height) {
  if (!cacheFits(cache, cacheSize, 2 * static_cast<size_t>(width))) {
    for (unsigned y = 0; y < height; ++y) {
      const uint8_t* s = src + y * srcPitch;
      uint8_t* u = dstU + y * dstUPitch;
      uint8_t* v = dstV + y * dstVPitch;
      for (unsigned x = 0; x < width; ++x) {
        u[x] = s[2 * x];
        v[x] = s[2 * x + 1];
      }
    }
    return;
  }
  throughCache(src, srcPitch, 2 * static_cast<size_t>(width), cache, cacheSize, height,
               [&](unsigned y, unsigned rows, size_t w2_16) {
                 splitFromCache(dstU + y * dstUPitch, dstUPitch, dstV + y * dstVPitch, dstVPitch, cache, w2_16,
                                width, rows);
               });
}

void VDAImpl::copyPlanarPicture(AVFrame* destination, const uint8_t* const sourcePlanes[3],
                                const size_t sourcePitches[3], unsigned width, unsigned height) {
  CopyPlane(destination->data[0], destination->linesize[0], sourcePlanes[0], sourcePitches[0], cache_, cacheSize_,
            width, height);
  for (int i = 1; i < 3; ++i) {
    // The second and third planes have half the size each way, 960x540 for a 1920x1080 picture.
    // The division rounds down, so even sizes are expected.
    CopyPlane(destination->data[i], destination->linesize[i], sourcePlanes[i], sourcePitches[i], cache_,
              cacheSize_, width / 2, height / 2);
  }
}

void VDAImpl::copySemiPlanarPicture(AVFrame* destination, const uint8_t* const sourcePlanes[2],
                                    const size_t sourcePitches[2], unsigned width, unsigned height) {
  CopyPlane(destination->data[0], destination->linesize[0], sourcePlanes[0], sourcePitches[0], cache_, cacheSize_,
            width, height);
  // width / 2 is a number of pairs, not bytes: 1920x1080 gives 540 rows of 960 pairs.
  SplitPlanes(destination->data[2], destination->linesize[2], destination->data[1], destination->linesize[1],
              sourcePlanes[1], sourcePitches[1], cache_, cacheSize_, width / 2, height / 2);
}

}  // namespace media
}  // namespace kestrova
