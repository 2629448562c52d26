#pragma once
// Base of hardware video decoder implementations behind VDA. Decoded
// pictures of such decoders usually sit in uncached, write-combining memory;
// the plane copies here move them out through a small 16-byte aligned bounce
// cache with streaming loads, so that copying does not crawl or evict the
// working set. Used on the owning consumer's decoding thread only.
#include <cstddef>
#include <cstdint>

struct AVFrame;

namespace kestrova {
namespace media {

class VDAImpl {
public:
  // FFmpeg's CPU feature flags, read once before main.
  static int processorFeatures();
  static const int kSse41 = 0x100;  // FFmpeg's SSE4.1 flag

  virtual ~VDAImpl();

  // 0 on success.
  virtual int init(int codecId) = 0;
  // 0 on success. The two outputs are the implementation's own.
  virtual int setup(void* output1, void* output2, int width, int height, const uint8_t* parameterSets,
                    int length) = 0;
  // Copies a decoded picture into `destination`'s planes 0 to 2.
  virtual void copyPicture(AVFrame* destination, const AVFrame* source) = 0;
  virtual void close() = 0;

  // Copies `width` bytes of each of `height` rows through a cache of
  // `cacheSize` bytes, 16-byte aligned and large enough for one row.
  static void CopyPlane(uint8_t* dst, size_t dstPitch, const uint8_t* src, size_t srcPitch, uint8_t* cache,
                        size_t cacheSize, unsigned width, unsigned height);
  // Splits `height` rows of `width` interleaved byte pairs: the first byte of
  // each pair to dstU, the second to dstV.
  static void SplitPlanes(uint8_t* dstU, size_t dstUPitch, uint8_t* dstV, size_t dstVPitch, const uint8_t* src,
                          size_t srcPitch, uint8_t* cache, size_t cacheSize, unsigned width, unsigned height);

  uint8_t* cache() const { return cache_; }
  size_t cacheSize() const { return cacheSize_; }

protected:
  VDAImpl();

  // Rounds up to 16 bytes, at least 4096; 0 or the allocation's error
  // number (the cache is then none).
  int allocateCache(unsigned size);
  void freeCache();
  // 4:2:0 planar source: plane 0 at full size, planes 1 and 2 at half.
  void copyPlanarPicture(AVFrame* destination, const uint8_t* const sourcePlanes[3],
                         const size_t sourcePitches[3], unsigned width, unsigned height);
  // 4:2:0 semi-planar source (interleaved chroma pairs): chroma pairs go to
  // destination planes 2 (first byte) and 1 (second byte).
  void copySemiPlanarPicture(AVFrame* destination, const uint8_t* const sourcePlanes[2],
                             const size_t sourcePitches[2], unsigned width, unsigned height);

private:
  VDAImpl(const VDAImpl&) = delete;
  VDAImpl& operator=(const VDAImpl&) = delete;

  uint8_t* cache_;
  size_t cacheSize_;
};

}  // namespace media
}  // namespace kestrova
