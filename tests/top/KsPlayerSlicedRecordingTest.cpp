// Recording cameras that slice their pictures (GStreamer's RTSP server with
// x264's sliced threads; an x265 clip of four slices a picture played from
// a file): one sample per picture, which
// ffprobe counts as one packet per picture, ffmpeg decodes without a word
// and the kit's own file playback shows at the camera's rate.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "impl/record/RecordedFile.h"
#include "ks_player.h"
#include "peers/GstPayloader.h"
#include "peers/RtspServerPeer.h"
#include "top/PlayerTestHost.h"

using kestrova::media::test::decodeErrors;
using kestrova::media::test::probe;
using kestrova::media::test::Probe;
using kestrova::media::test::runCommand;
using kestrova::playertest::PlayerTestHost;
using kestrova::playertest::playerConfig;
namespace mounts = kestrova::peers::mounts;

namespace {

class KsPlayerSlicedRecording : public kestrova::peers::RtspServerTest {};

const int64_t kFrameUs = 1000000 / 15;  // the live mounts' rate

int64_t micros(const timeval& t) { return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_usec; }

}  // namespace

TEST_F(KsPlayerSlicedRecording, EveryPictureIsOneSampleThatPlaysBackAtTheCamerasRate) {
  gstpeer::TempDir dir;
  // HEVC comes to the kit whole from files (and the WebSocket streams): a
  // sliced clip played from a file is recorded as it is shown.
  const std::string hevcClip = dir.file("hevc-slices.mov");
  ASSERT_EQ(gstpeer::run("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
                         "testsrc2=s=320x240:r=15 -t 6 -c:v libx265 -preset ultrafast "
                         "-x265-params log-level=error:slices=4:bframes=0:keyint=15 '" + hevcClip + "'", 120),
            0);
  struct Case {
    std::string url;
    float speed;  // 0 live
    const char* codec;
  } cases[] = {{server().url(mounts::kH264Slices), 0.0f, "h264"}, {"file://" + hevcClip, 1.0f, "hevc"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const std::string file = dir.file(std::string(c.codec) + ".mov");
    {
      PlayerTestHost source;
      ASSERT_NO_FATAL_FAILURE(source.create(playerConfig(0, 2, KS_PLAYER_PIXEL_FORMAT_YUV420P)));
      ASSERT_TRUE(ks_player_open(source.ctx, c.url.c_str(), c.speed, nullptr));
      ASSERT_TRUE(source.waitVideoFrames(3, std::chrono::seconds(60)));
      ASSERT_TRUE(ks_player_start_recording(source.ctx, file.c_str(), nullptr));
      const int from = source.videoFrameCount();
      ASSERT_TRUE(source.waitVideoFrames(from + 45, std::chrono::seconds(60)));
      ASSERT_TRUE(ks_player_end_recording(source.ctx));
      ASSERT_TRUE(source.waitUntil([&] {
        for (int s : source.recordingStatuses)
          if (s == 3) return true;
        return false;
      }, std::chrono::seconds(60)));
    }

    Probe p = probe(file);
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(p.codec, c.codec);
    ASSERT_GE(p.pts.size(), 30u);
    // As many packets as pictures: ffmpeg counts what it decodes.
    const std::string counted = runCommand(
        "ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 '" +
        file + "'");
    EXPECT_EQ(std::atol(counted.c_str()), static_cast<long>(p.pts.size())) << counted;
    EXPECT_EQ(decodeErrors(file), "");

    PlayerTestHost back;
    ASSERT_NO_FATAL_FAILURE(back.create(playerConfig(0, 2, KS_PLAYER_PIXEL_FORMAT_YUV420P)));
    ASSERT_TRUE(ks_player_open(back.ctx, ("file://" + file).c_str(), 1.0f, nullptr));
    const int wanted = static_cast<int>(p.pts.size()) - 2;  // the decoder may keep its last
    EXPECT_TRUE(back.waitVideoFrames(wanted, std::chrono::seconds(60)));
    back.destroy();
    std::lock_guard<std::mutex> lock(back.mutex);
    ASSERT_GE(back.times.size(), static_cast<size_t>(wanted));
    // One picture per camera picture: never two of one picture's slices a
    // tick apart, and the camera's rate over the whole file.
    for (size_t i = 1; i < back.times.size(); ++i)
      EXPECT_GT(micros(back.times[i]) - micros(back.times[i - 1]), kFrameUs / 2) << "picture " << i;
    const int64_t span = micros(back.times.back()) - micros(back.times.front());
    EXPECT_NEAR(static_cast<double>(span) / static_cast<double>(back.times.size() - 1), kFrameUs, kFrameUs / 10);
  }
}
