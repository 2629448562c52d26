#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

#include "impl/vda/VDA.h"
#include "impl/vda/VDAImpl.h"

using namespace kestrova::media;

namespace {

// An implementation that decodes nothing, to reach the base's helpers.
class CopyOnlyImpl : public VDAImpl {
public:
  int init(int) override { return 0; }
  int setup(void*, void*, int, int, const uint8_t*, int) override { return 0; }
  void copyPicture(AVFrame*, const AVFrame*) override {}
  void close() override { closed = true; }

  using VDAImpl::allocateCache;
  using VDAImpl::copyPlanarPicture;
  using VDAImpl::copySemiPlanarPicture;
  using VDAImpl::freeCache;
  bool closed = false;
};

std::vector<uint8_t> pattern(size_t n, unsigned seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 131 + seed) & 0xff);
  return v;
}

}  // namespace

TEST(VDA, FactoryHasNoImplementation) { EXPECT_EQ(VDA::createNew(), nullptr); }

TEST(VDA, FacadeForwardsAndOwnsItsImplementation) {
  CopyOnlyImpl* impl = new CopyOnlyImpl;
  VDA facade(impl);
  EXPECT_EQ(facade.init(27), 0);
  EXPECT_EQ(facade.setup(nullptr, nullptr, 640, 480, nullptr, 0), 0);
  facade.close();
  EXPECT_TRUE(impl->closed);
}

TEST(VDA, CacheIsRoundedAndAligned) {
  CopyOnlyImpl impl;
  struct {
    unsigned asked;
    size_t got;
  } cases[] = {{100, 4096}, {4096, 4096}, {5000, 5008}, {5008, 5008}};
  for (auto c : cases) {
    ASSERT_EQ(impl.allocateCache(c.asked), 0);
    EXPECT_EQ(impl.cacheSize(), c.got);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(impl.cache()) & 15u, 0u);
  }
  impl.freeCache();
  EXPECT_EQ(impl.cache(), nullptr);
  EXPECT_EQ(impl.cacheSize(), 0u);
}

TEST(VDA, CopyPlaneGivesTheSameBytesAlignedOrNot) {
  CopyOnlyImpl impl;
  ASSERT_EQ(impl.allocateCache(4096), 0);
  struct {
    unsigned width, height;
    size_t srcOffset, dstOffset;
  } cases[] = {{1920, 5, 0, 0}, {1920, 5, 3, 1}, {100, 33, 7, 0}, {17, 3, 0, 9}, {64, 1, 0, 0}};
  for (auto c : cases) {
    SCOPED_TRACE(c.width);
    size_t srcPitch = c.width + 40, dstPitch = c.width + 24;
    std::vector<uint8_t> src = pattern(srcPitch * c.height + 64, c.width);
    std::vector<uint8_t> dst(dstPitch * c.height + 64, 0);
    // 16-byte aligned bases, then the offsets.
    uint8_t* s = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(src.data()) + 15) & ~uintptr_t(15));
    uint8_t* d = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(dst.data()) + 15) & ~uintptr_t(15));
    s += c.srcOffset;
    d += c.dstOffset;
    ASSERT_GE(src.size() - (s - src.data()), srcPitch * (c.height - 1) + c.width);
    ASSERT_GE(dst.size() - (d - dst.data()), dstPitch * (c.height - 1) + c.width);
    VDAImpl::CopyPlane(d, dstPitch, s, srcPitch, impl.cache(), impl.cacheSize(), c.width, c.height);
    for (unsigned y = 0; y < c.height; ++y) {
      ASSERT_EQ(0, memcmp(d + y * dstPitch, s + y * srcPitch, c.width)) << "row " << y;
    }
  }
}

TEST(VDA, SplitPlanesSeparatesPairs) {
  CopyOnlyImpl impl;
  ASSERT_EQ(impl.allocateCache(4096), 0);
  const unsigned pairs = 75, rows = 9;
  std::vector<uint8_t> src(2 * pairs * rows);
  for (unsigned y = 0; y < rows; ++y)
    for (unsigned x = 0; x < pairs; ++x) {
      src[y * 2 * pairs + 2 * x] = static_cast<uint8_t>(x + y);       // A
      src[y * 2 * pairs + 2 * x + 1] = static_cast<uint8_t>(200 - x);  // B
    }
  std::vector<uint8_t> u(pairs * rows), v(pairs * rows);
  VDAImpl::SplitPlanes(u.data(), pairs, v.data(), pairs, src.data(), 2 * pairs, impl.cache(), impl.cacheSize(),
                       pairs, rows);
  for (unsigned y = 0; y < rows; ++y)
    for (unsigned x = 0; x < pairs; ++x) {
      ASSERT_EQ(u[y * pairs + x], static_cast<uint8_t>(x + y));
      ASSERT_EQ(v[y * pairs + x], static_cast<uint8_t>(200 - x));
    }
}

TEST(VDA, PictureCopiesFillTheThreePlanes) {
  CopyOnlyImpl impl;
  ASSERT_EQ(impl.allocateCache(4096), 0);
  const unsigned w = 64, h = 32;
  AVFrame* out = av_frame_alloc();
  out->format = AV_PIX_FMT_YUV420P;
  out->width = w;
  out->height = h;
  ASSERT_EQ(av_frame_get_buffer(out, 32), 0);

  std::vector<uint8_t> y = pattern(w * h, 1), cb = pattern(w * h / 4, 2), cr = pattern(w * h / 4, 3);
  const uint8_t* planes[3] = {y.data(), cb.data(), cr.data()};
  const size_t pitches[3] = {w, w / 2, w / 2};
  impl.copyPlanarPicture(out, planes, pitches, w, h);
  for (unsigned r = 0; r < h / 2; ++r) {
    ASSERT_EQ(0, memcmp(out->data[1] + r * out->linesize[1], cb.data() + r * w / 2, w / 2));
    ASSERT_EQ(0, memcmp(out->data[2] + r * out->linesize[2], cr.data() + r * w / 2, w / 2));
  }

  std::vector<uint8_t> uv(w * h / 2);
  for (size_t i = 0; i < uv.size(); i += 2) {
    uv[i] = 10;      // first byte of a pair: plane 2
    uv[i + 1] = 20;  // second: plane 1
  }
  const uint8_t* semi[2] = {y.data(), uv.data()};
  const size_t semiPitches[2] = {w, w};
  impl.copySemiPlanarPicture(out, semi, semiPitches, w, h);
  EXPECT_EQ(0, memcmp(out->data[0] + (h - 1) * out->linesize[0], y.data() + (h - 1) * w, w));
  EXPECT_EQ(out->data[2][0], 10);
  EXPECT_EQ(out->data[1][out->linesize[1] * (h / 2 - 1) + w / 2 - 1], 20);
  av_frame_free(&out);
}

// Rows that do not fit the bounce cache (or no cache at all) are still
// copied whole, and the copy ends.
TEST(VDA, RowsWiderThanTheCacheAreCopiedDirectly) {
  CopyOnlyImpl impl;
  ASSERT_EQ(impl.allocateCache(4096), 0);
  struct Case {
    unsigned width;  // bytes of a plane row, pairs of a split row
    bool split;
    bool withCache;
  } cases[] = {{5000, false, true}, {2100, true, true}, {640, false, false}, {320, true, false}};
  const unsigned rows = 4;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << (c.split ? " split" : " plane") << (c.withCache ? "" : " no cache"));
    uint8_t* cache = c.withCache ? impl.cache() : nullptr;
    size_t cacheSize = c.withCache ? impl.cacheSize() : 0;
    if (!c.split) {
      std::vector<uint8_t> src = pattern(c.width * rows, 7);
      std::vector<uint8_t> dst(c.width * rows, 0);
      VDAImpl::CopyPlane(dst.data(), c.width, src.data(), c.width, cache, cacheSize, c.width, rows);
      EXPECT_EQ(dst, src);
    } else {
      std::vector<uint8_t> src = pattern(2 * c.width * rows, 9);
      std::vector<uint8_t> u(c.width * rows), v(c.width * rows);
      VDAImpl::SplitPlanes(u.data(), c.width, v.data(), c.width, src.data(), 2 * c.width, cache, cacheSize, c.width,
                           rows);
      for (size_t i = 0; i < u.size(); ++i) {
        ASSERT_EQ(u[i], src[2 * i]);
        ASSERT_EQ(v[i], src[2 * i + 1]);
      }
    }
  }
}
