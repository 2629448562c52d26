// Which H.264 access units a decoder can start from after a reset, over
// x264's output: key frames, and the I-frames and recovery points of
// streams whose groups of pictures begin without an IDR.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "impl/consumer/EncodedClip.h"
#include "impl/frame/VideoCodec.h"

using namespace kestrova::media;
using namespace kestrova::media::test;

namespace {

// The access unit without its parameter sets (and without its SEI units
// when `withSei` is false), each unit behind 00 00 00 01, as a session
// that has its sets in the description delivers it.
std::vector<uint8_t> pictureOnly(const std::vector<uint8_t>& accessUnit, bool withSei = true) {
  std::vector<uint8_t> out;
  for (const auto& u : gstpeer::splitAnnexB(accessUnit)) {
    const int type = u[0] & 0x1F;
    if (type == 7 || type == 8 || type == 9 || (type == 6 && !withSei)) continue;
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), u.begin(), u.end());
  }
  out.insert(out.end(), 128, 0);  // the padding frames carry
  return out;
}

bool hasUnit(const std::vector<uint8_t>& accessUnit, int type) {
  for (const auto& u : gstpeer::splitAnnexB(accessUnit))
    if ((u[0] & 0x1F) == type) return true;
  return false;
}

}  // namespace

TEST(VideoCodec, DecodingStartsAgainAtAnyIFrameOrRecoveryPoint) {
  gstpeer::TempDir dir;
  struct Case {
    const char* what;
    std::string x264;
    int gop;
  } cases[] = {
      {"open groups of pictures", "-bf 2 -x264-params open-gop=1:scenecut=0:b-adapt=0:slices=2:log-level=error", 12},
      {"intra refresh", "-bf 0 -x264-params intra-refresh=1:scenecut=0:log-level=error", 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EncodedClip clip = makeClip(dir, "clip.h264",
                                counterSource(160, 128, 30) + " -c:v libx264 -preset ultrafast -g " +
                                    std::to_string(c.gop) + " -pix_fmt yuv420p " + c.x264 + " -f h264");
    ASSERT_TRUE(clip.ok);
    int restarts = 0;
    for (size_t i = 1; i < clip.packets.size(); ++i) {
      SCOPED_TRACE(i);
      const std::vector<uint8_t> picture = pictureOnly(clip.packets[i]);
      const bool key = VideoCodec::isKeyFrame(VideoCodec::kH264, picture.data(), picture.size() - 128);
      const bool starts = VideoCodec::startsDecoding(VideoCodec::kH264, picture.data(), picture.size() - 128);
      EXPECT_FALSE(key) << "no IDR after the first picture";
      // x264 marks where decoding can start with a recovery point SEI.
      const bool recovery = hasUnit(clip.packets[i], 6);
      EXPECT_EQ(starts, recovery);
      restarts += starts;
      if (starts && std::string(c.what) == "open groups of pictures") {
        // The I-slices alone tell it too.
        const std::vector<uint8_t> slices = pictureOnly(clip.packets[i], false);
        EXPECT_TRUE(VideoCodec::startsDecoding(VideoCodec::kH264, slices.data(), slices.size() - 128));
      }
    }
    EXPECT_GE(restarts, 2);
  }
}
