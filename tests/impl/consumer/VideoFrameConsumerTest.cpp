#include <gtest/gtest.h>
#include <sched.h>

#include <cstdlib>
#include <cstring>
#include <cstdarg>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/pixfmt.h>
}

#include "impl/consumer/ConsumerFixture.h"
#include "impl/consumer/EncodedClip.h"
#include "impl/consumer/PushedSource.h"
#include "impl/consumer/VideoFrameConsumer.h"
#include "transport/framework/Groupsock.h"

using namespace kestrova::media;
using namespace kestrova::media::test;

namespace {

const long kBaseSecond = 1000;

class VideoConsumerTest : public ConsumerFixture {
protected:
  VideoFrameConsumer* make(const std::string& codec, int decoderMode, int pixelFormat) {
    VideoFrameConsumer* c =
        VideoFrameConsumer::createNew(*env, controller, 1000000, decoderMode, pixelFormat, stream(1, codec), false);
    attach(c, 1);
    return c;
  }
  // Feeds whole access units as a WebSocket producer would, frame i at
  // second kBaseSecond + i.
  void feedUnits(VideoFrameConsumer* c, const EncodedClip& clip, size_t count = 0) {
    if (count == 0 || count > clip.packets.size()) count = clip.packets.size();
    for (size_t i = 0; i < count; ++i) {
      const std::vector<uint8_t>& p = clip.packets[i];
      struct timeval t = {static_cast<time_t>(kBaseSecond + static_cast<long>(i)), 0};
      c->addData(p.data(), static_cast<unsigned>(p.size()), t, false, nullptr);
    }
  }
  // Feeds access units as RTP delivers them: one NAL unit per frame, the
  // last of each access unit with the marker bit, access unit i at second
  // kBaseSecond + i.
  void feedRtp(VideoFrameConsumer* c, const std::vector<std::vector<uint8_t>>& accessUnits) {
    struct in_addr loopback;
    loopback.s_addr = htonl(INADDR_LOOPBACK);
    Groupsock socket(*env, loopback, Port(0), 255);
    PushRtpSource* source = new PushRtpSource(*env, &socket);
    ASSERT_TRUE(c->startPlaying(*source, nullptr, nullptr));
    for (size_t i = 0; i < accessUnits.size(); ++i) {
      std::vector<std::vector<uint8_t>> units = gstpeer::splitAnnexB(accessUnits[i]);
      for (size_t u = 0; u < units.size(); ++u) {
        source->setMarker(u + 1 == units.size());
        struct timeval t = {static_cast<time_t>(kBaseSecond + static_cast<long>(i)), 0};
        source->push(std::string(units[u].begin(), units[u].end()), t);
      }
    }
    c->stopPlaying();
    Medium::close(source);
  }
  CPMediaFrame frameOf(const std::vector<uint8_t>& bytes, int64_t number, long second,
                       const std::string& metadata = "") {
    MediaFrame* f = new MediaFrame(controller->memoryCounter());
    f->assign(bytes.data(), bytes.size());
    f->mediaType = 1;
    f->sequenceNumber = number;
    f->time = {static_cast<time_t>(second), 0};
    f->metadata = metadata;
    return CPMediaFrame(f);
  }

  gstpeer::TempDir dir;
};

std::string h264(int slices) {
  return "-c:v libx264 -preset ultrafast -bf 0 -g 12 -pix_fmt yuv420p -x264-params slices=" + std::to_string(slices) +
         ":log-level=error -f h264";
}

}  // namespace

// Every codec decodes to the source size, and every picture carries the
// time of its own frame even when frame threads hand it out later.
TEST_F(VideoConsumerTest, CodecsDecodeEveryPictureWithItsOwnTime) {
  struct Case {
    const char* codec;
    const char* file;
    std::string args;
    int threadType;  // FFmpeg's active_thread_type in decoder mode 2
    bool fullRange;  // luma expanded to 0-255
  } cases[] = {
      {"H264", "single.h264", h264(1), FF_THREAD_FRAME, false},
      {"H264", "multi.h264", h264(4), FF_THREAD_FRAME, false},
      {"HEVC", "clip.hevc", "-c:v libx265 -preset ultrafast -x265-params log-level=error:bframes=0 -f hevc",
       FF_THREAD_FRAME, false},
      {"JPEG", "clip.mjpeg", "-c:v mjpeg -pix_fmt yuvj420p -f mjpeg", 0, true},
      {"MP4V-ES", "clip.m4v", "-c:v mpeg4 -bf 0 -g 12 -f m4v", FF_THREAD_FRAME, false},
      {"MPV", "clip.m2v", "-c:v mpeg2video -bf 0 -g 12 -f mpeg2video", 0, false},
  };
  // Pictures that must come out of each clip.
  const int shown = 16;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    handler.frames.clear();
    VideoFrameConsumer* consumer = make(c.codec, 2, KS_PLAYER_PIXEL_FORMAT_YUV420P);
    ASSERT_TRUE(consumer->initialize());
    const AVCodecContext* context = consumer->decoder().context();
    // The same few threads on every machine; MPEG-2, and codecs the library
    // has no threads for, decode on one.
    EXPECT_EQ(context->thread_count, c.threadType == 0 ? 1 : VideoDecoder::kFrameThreads);
    EXPECT_EQ(context->active_thread_type, c.threadType);
    // Frame threads keep the last pictures, one fewer than their number,
    // until more packets come; MPEG-2 keeps its last picture until the next
    // one starts.
    const int heldBack = ((context->active_thread_type & FF_THREAD_FRAME) != 0 ? context->thread_count : 0) + 1;
    EncodedClip clip = makeClip(dir, c.file, counterSource(96, 64, shown + heldBack) + " " + c.args);
    ASSERT_TRUE(clip.ok);
    feedUnits(consumer, clip);
    ASSERT_GE(handler.frames.size(), static_cast<size_t>(shown));
    long previous = -1;
    for (const DeliveredFrame& f : handler.frames) {
      EXPECT_EQ(f.width, 96);
      EXPECT_EQ(f.height, 64);
      long index = static_cast<long>(f.time.tv_sec) - kBaseSecond;
      EXPECT_GT(index, previous);
      previous = index;
      int luma = c.fullRange ? (counterLuma(index) - 16) * 255 / 219 : counterLuma(index);
      EXPECT_NEAR(f.centre, luma, 6) << "picture of frame " << index;
      EXPECT_EQ(f.pictureFormat, AV_PIX_FMT_YUV420P);
    }
    dismissLast();
  }
}

TEST_F(VideoConsumerTest, OneThreadModeAndMpeg2DecodeWithoutThreads) {
  EncodedClip clip = makeClip(dir, "one.h264", counterSource(64, 48, 6) + " " + h264(1));
  ASSERT_TRUE(clip.ok);
  VideoFrameConsumer* consumer = make("H264", 3, KS_PLAYER_PIXEL_FORMAT_YUV420P);
  ASSERT_TRUE(consumer->initialize());
  EXPECT_EQ(consumer->decoder().context()->active_thread_type, 0);
  EXPECT_EQ(consumer->decoder().context()->thread_count, 1);
  feedUnits(consumer, clip);
  // Without frame threads each picture leaves with its own packet.
  EXPECT_EQ(handler.frames.size(), clip.packets.size());
}

// In-band parameter sets as separate units, slices with the session's sets:
// the RTP path. Each access unit reaches the decoder whole, and a damaged
// unit (the random bytes of a 50 kB slice, or a slice cut short) costs at
// most the pictures up to the next key frame.
TEST_F(VideoConsumerTest, RtpUnitsDecodeAndADamagedUnitCostsAtMostItsGroup) {
  struct Case {
    const char* what;
    int slices;
    size_t damagedBytes;  // 0: no damage
  } cases[] = {
      {"four slices", 4, 0},
      {"random bytes in one slice", 1, 50000},
      {"random bytes among four slices", 4, 50000},
      {"a slice cut to its first bytes", 1, 12},
  };
  const int frames = 40;
  const int damagedAfter = 15;  // group of 12: the next key frame is frame 24
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EncodedClip clip = makeClip(dir, "rtp" + std::to_string(c.slices) + ".h264",
                                counterSource(160, 128, frames) + " " + h264(c.slices));
    ASSERT_TRUE(clip.ok);
    handler.frames.clear();
    std::vector<uint8_t> sets = h264SessionSets(clip.packets[0]);
    VideoFrameConsumer* consumer = make("H264", 2, KS_PLAYER_PIXEL_FORMAT_YUV420P);
    consumer->setParameterSets(sets.data(), static_cast<unsigned>(sets.size()));
    ASSERT_TRUE(consumer->initialize());
    // The session's sets change nothing in the threading.
    EXPECT_EQ(consumer->decoder().context()->active_thread_type, FF_THREAD_FRAME);
    EXPECT_EQ(consumer->decoder().context()->thread_count, VideoDecoder::kFrameThreads);
    std::vector<std::vector<uint8_t>> units = clip.packets;
    if (c.damagedBytes > 0) {
      std::vector<uint8_t> damaged = {0, 0, 0, 1};
      if (c.damagedBytes > 100) {
        // Random bytes behind a non-IDR slice header byte, as a broken
        // camera or a corrupted transfer sends them; this sequence left a
        // decoder fed pieces of access units without pictures for good.
        uint32_t state = 1;
        for (size_t i = 0; i < c.damagedBytes; ++i) {
          state = state * 1103515245u + 12345u;
          damaged.push_back(static_cast<uint8_t>(state >> 16));
        }
        damaged[4] = 0x41;
      } else {
        std::vector<std::vector<uint8_t>> slices = gstpeer::splitAnnexB(clip.packets[damagedAfter]);
        damaged.assign({0, 0, 0, 1});
        damaged.insert(damaged.end(), slices.back().begin(), slices.back().begin() + c.damagedBytes);
      }
      units.insert(units.begin() + damagedAfter, damaged);
    }
    feedRtp(consumer, units);
    // The stream's end: what the frame threads still hold comes out.
    consumer->drain();
    std::set<long> shown;
    for (const DeliveredFrame& f : handler.frames) {
      EXPECT_EQ(f.width, 160);
      long unit = static_cast<long>(f.time.tv_sec) - kBaseSecond;
      if (c.damagedBytes > 0 && unit == damagedAfter) continue;  // the damaged unit's own
      long index = c.damagedBytes > 0 && unit > damagedAfter ? unit - 1 : unit;
      shown.insert(index);
      // Up to the next key frame pictures may refer to the damaged one.
      if (c.damagedBytes > 0 && index >= damagedAfter && index < 24) continue;
      EXPECT_NEAR(f.centre, counterLuma(index), 6) << "picture of frame " << index;
    }
    // Every frame before the damage and from the next key frame on.
    for (long i = 0; i < frames; ++i) {
      if (c.damagedBytes > 0 && i >= damagedAfter && i < 24) continue;
      EXPECT_EQ(shown.count(i), 1u) << "frame " << i;
    }
    dismissLast();
  }
}

// Units that keep coming without giving pictures: the log says so once, the
// decoder starts again and waits for a key frame, and from there every
// frame gives its picture.
TEST_F(VideoConsumerTest, PicturesThatStopWhileUnitsComeRestartAtTheNextKeyFrame) {
  VideoFrameConsumer::setStallBoundForTests(std::chrono::milliseconds(0));
  const int frames = 36;
  EncodedClip clip = makeClip(dir, "stall.h264", counterSource(96, 64, frames) + " " + h264(1));
  ASSERT_TRUE(clip.ok);
  VideoFrameConsumer* consumer = make("H264", 3, KS_PLAYER_PIXEL_FORMAT_YUV420P);
  ASSERT_TRUE(consumer->initialize());
  int64_t number = 0;
  long second = kBaseSecond;
  auto play = [&](const std::vector<uint8_t>& bytes) {
    CPMediaFrame f = frameOf(bytes, number++, second++);
    f->notKey = !VideoCodec::isKeyFrame(VideoCodec::kH264, f->data, static_cast<size_t>(f->size));
    consumer->playFrame(f, true);
  };
  for (int i = 0; i < 5; ++i) play(clip.packets[i]);
  ASSERT_EQ(handler.frames.size(), 5u);
  // Units of a kind no decoder makes a picture of (unspecified NAL type 0).
  const long stallFrom = second;
  for (unsigned i = 0; i < 3 * VideoFrameConsumer::kStallUnits; ++i) play({0, 0, 0, 1, 0x00, 0x11, 0x22, 0x33});
  const long resumeFrom = second;
  // The stream goes on in the middle of its group: those pictures would
  // refer to pictures the decoder no longer has.
  for (int i = 5; i < frames; ++i) play(clip.packets[i]);
  int told = 0;
  for (const std::string& l : handler.logs) told += l.find("while they keep coming") != std::string::npos;
  EXPECT_EQ(told, 1);
  for (const DeliveredFrame& f : handler.frames) {
    long at = static_cast<long>(f.time.tv_sec);
    EXPECT_FALSE(at >= stallFrom && at < resumeFrom);
    if (at < resumeFrom) continue;
    long index = 5 + (at - resumeFrom);
    EXPECT_GE(index, 12) << "a picture before the next key frame";
    EXPECT_NEAR(f.centre, counterLuma(index), 6) << "picture of frame " << index;
  }
  EXPECT_EQ(handler.frames.size(), 5u + (frames - 12));
  VideoFrameConsumer::setStallBoundForTests(VideoFrameConsumer::kStallBound);
}

TEST_F(VideoConsumerTest, PixelFormatsGiveTheirPlaneLayouts) {
  EncodedClip clip =
      makeClip(dir, "red.h264", "-f lavfi -i color=c=red:s=64x48:r=25 -frames:v 3 " + h264(1));
  ASSERT_TRUE(clip.ok);
  struct Case {
    int pixelFormat;
    int planes;      // non-null planes among 0-2
    int minLinesize;
    std::vector<int> firstPixel;  // expected bytes of the first pixel, empty: not checked
  } cases[] = {
      {KS_PLAYER_PIXEL_FORMAT_NATIVE, 3, 64, {}},
      {KS_PLAYER_PIXEL_FORMAT_YUV420P, 3, 64, {}},
      {KS_PLAYER_PIXEL_FORMAT_BGR24, 1, 192, {0, 0, 255}},
      {KS_PLAYER_PIXEL_FORMAT_BGRA, 1, 256, {0, 0, 255, 255}},
      {KS_PLAYER_PIXEL_FORMAT_RGBA, 1, 256, {255, 0, 0, 255}},
      {9, 3, 64, {}},  // unknown: the decoder's own format
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pixelFormat);
    handler.frames.clear();
    handler.logs.clear();
    VideoFrameConsumer* consumer = make("H264", 3, c.pixelFormat);
    ASSERT_TRUE(consumer->initialize());
    feedUnits(consumer, clip);
    ASSERT_EQ(handler.frames.size(), clip.packets.size());
    for (const DeliveredFrame& f : handler.frames) {
      EXPECT_EQ(f.width, 64);
      EXPECT_EQ(f.height, 48);
      int planes = 0;
      for (int i = 0; i < 3; ++i) planes += f.planes[i] ? 1 : 0;
      EXPECT_EQ(planes, c.planes);
      EXPECT_GE(f.linesize[0], c.minLinesize);
      EXPECT_TRUE(f.planes[3]);
      EXPECT_EQ(f.linesize[3], 0x41564652);
      EXPECT_EQ(f.pictureFormat, AV_PIX_FMT_YUV420P);
      for (size_t b = 0; b < c.firstPixel.size(); ++b) EXPECT_NEAR(f.firstBytes[b], c.firstPixel[b], 30) << b;
    }
    EXPECT_EQ(handler.logged("Unknown pixel format"), c.pixelFormat == 9);
    dismissLast();
  }
}

TEST_F(VideoConsumerTest, FullRangeJpegIsDeliveredUnconvertedAsOrdinaryYuv) {
  EncodedClip clip = makeClip(dir, "j.mjpeg", counterSource(64, 48, 2) + " -c:v mjpeg -pix_fmt yuvj420p -f mjpeg");
  ASSERT_TRUE(clip.ok);
  VideoFrameConsumer* consumer = make("JPEG", 3, KS_PLAYER_PIXEL_FORMAT_YUV420P);
  ASSERT_TRUE(consumer->initialize());
  feedUnits(consumer, clip);
  ASSERT_EQ(handler.frames.size(), 2u);
  for (const DeliveredFrame& f : handler.frames) {
    EXPECT_EQ(f.plane0, f.pictureData0) << "planes come straight from the decoder";
    EXPECT_EQ(f.pictureFormat, AV_PIX_FMT_YUV420P);
  }
}

// What FFmpeg logs while a test runs.
class FFmpegLogCapture {
public:
  FFmpegLogCapture() {
    lines().clear();
    av_log_set_callback(&FFmpegLogCapture::callback);
  }
  ~FFmpegLogCapture() { av_log_set_callback(av_log_default_callback); }
  static std::string text() {
    std::lock_guard<std::mutex> guard(mutex());
    std::string all;
    for (const std::string& l : lines()) all += l;
    return all;
  }

private:
  static void callback(void*, int level, const char* format, va_list args) {
    if (level > AV_LOG_WARNING) return;
    char line[1024];
    std::vsnprintf(line, sizeof line, format, args);
    std::lock_guard<std::mutex> guard(mutex());
    lines().push_back(line);
  }
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }
};

// Full-range JPEG pictures convert to every requested format with their
// range (a dark grey stays dark grey), and without swscale's warning.
TEST_F(VideoConsumerTest, FullRangeJpegConvertsSilentlyWithItsRange) {
  EncodedClip clip = makeClip(dir, "j.mjpeg", counterSource(64, 48, 2) + " -c:v mjpeg -pix_fmt yuvj420p -f mjpeg");
  ASSERT_TRUE(clip.ok);
  FFmpegLogCapture log;
  for (int format : {KS_PLAYER_PIXEL_FORMAT_BGR24, KS_PLAYER_PIXEL_FORMAT_BGRA, KS_PLAYER_PIXEL_FORMAT_RGBA}) {
    SCOPED_TRACE(format);
    handler.frames.clear();
    VideoFrameConsumer* consumer = make("JPEG", 3, format);
    ASSERT_TRUE(consumer->initialize());
    feedUnits(consumer, clip);
    ASSERT_EQ(handler.frames.size(), 2u);
    // The second picture's luma is 32 of 16-235, about 19 of 0-255.
    for (int b = 0; b < 3; ++b) EXPECT_NEAR(handler.frames[1].firstBytes[b], 19, 6) << b;
    dismissLast();
  }
  EXPECT_EQ(log.text().find("deprecated pixel format"), std::string::npos) << log.text();
}

TEST_F(VideoConsumerTest, HostBuffersRotateAndFollowTheLockAnswers) {
  EncodedClip clip = makeClip(dir, "host.h264", counterSource(64, 48, 5) + " " + h264(1));
  ASSERT_TRUE(clip.ok);
  const long single = 64 * 48 * 4;
  handler.grant = 5;  // more than the consumer can use: clamped to 3
  handler.hostBytes = 3 * single;
  handler.lockAnswers = {{1, 2}};
  VideoFrameConsumer* consumer = make("H264", 3, KS_PLAYER_PIXEL_FORMAT_RGBA);
  ASSERT_TRUE(consumer->initialize());
  feedUnits(consumer, clip);
  EXPECT_EQ(consumer->bufferCount(), 3);
  std::vector<std::string> expected = {"allocate 64x48 1", "lock 0", "unlock 0", "frame 0", "lock 1", "unlock 2",
                                       "frame 2",          "lock 0", "unlock 0", "frame 0", "lock 1", "unlock 1",
                                       "frame 1",          "lock 2", "unlock 2", "frame 2"};
  EXPECT_EQ(handler.calls, expected);
  ASSERT_EQ(handler.frames.size(), 5u);
  for (const DeliveredFrame& f : handler.frames) {
    EXPECT_EQ(f.plane0, handler.hostMemory.data() + f.bufferIndex * single);
    EXPECT_EQ(f.linesize[0], 64 * 4);
    // Written as RGBA into the host's memory: a grey picture, opaque.
    EXPECT_NEAR(f.firstBytes[0], f.firstBytes[1], 4);
    EXPECT_EQ(f.firstBytes[3], 255);
  }
}

TEST_F(VideoConsumerTest, LockAnswersOutsideTheGrantAreIgnored) {
  EncodedClip clip = makeClip(dir, "host2.h264", counterSource(64, 48, 3) + " " + h264(1));
  ASSERT_TRUE(clip.ok);
  handler.grant = 2;
  handler.hostBytes = 2 * 64 * 48 * 3;
  handler.lockAnswers = {{0, 7}, {1, -3}};
  VideoFrameConsumer* consumer = make("H264", 3, KS_PLAYER_PIXEL_FORMAT_BGR24);
  ASSERT_TRUE(consumer->initialize());
  feedUnits(consumer, clip);
  std::vector<unsigned> indexes;
  for (const DeliveredFrame& f : handler.frames) indexes.push_back(f.bufferIndex);
  EXPECT_EQ(indexes, (std::vector<unsigned>{0, 1, 0}));
}

TEST_F(VideoConsumerTest, DecodingOffHandsFramesOnAsReceivedHonouringPause) {
  EncodedClip clip = makeClip(dir, "raw.h264", counterSource(64, 48, 3) + " " + h264(1));
  ASSERT_TRUE(clip.ok);
  VideoFrameConsumer* consumer = make("H264", 0, KS_PLAYER_PIXEL_FORMAT_YUV420P);
  ASSERT_TRUE(consumer->initialize());
  EXPECT_FALSE(consumer->decoder().isOpen());
  feedUnits(consumer, clip, 1);
  ASSERT_EQ(handler.frames.size(), 1u);
  const DeliveredFrame& f = handler.frames[0];
  EXPECT_EQ(f.width, 0);
  EXPECT_EQ(f.height, 0);
  EXPECT_EQ(f.linesize[0], static_cast<int>(clip.packets[0].size() + 4));
  EXPECT_EQ(f.firstBytes, (std::vector<uint8_t>{0, 0, 0, 1, 0, 0, 0, 1}));
  EXPECT_FALSE(f.planes[1] || f.planes[2] || f.planes[3]);

  controller->setPaused(true);
  CPMediaFrame paused = frameOf(clip.packets[1], 50, 7);
  consumer->playFrame(paused, true);
  EXPECT_EQ(handler.frames.size(), 1u);
  producer.stepMode = true;
  CPMediaFrame stepped = frameOf(clip.packets[1], 51, 8);
  consumer->playFrame(stepped, true);
  EXPECT_EQ(handler.frames.size(), 2u);
}

TEST_F(VideoConsumerTest, UnsupportedCodecIsRefusedInEveryMode) {
  for (int mode : {0, 2}) {
    SCOPED_TRACE(mode);
    VideoFrameConsumer* consumer = make("MPA", mode, KS_PLAYER_PIXEL_FORMAT_YUV420P);
    EXPECT_FALSE(consumer->initialize());
    EXPECT_STREQ(env->getResultMsg(), "Cannot initialize decoding facility (unsupported codec: MPA)");
    EXPECT_TRUE(handler.newStreams.empty());
  }
}

TEST_F(VideoConsumerTest, AspectRatioFromTheSampleAspect) {
  struct Case {
    const char* sar;
    float aspect;
  } cases[] = {{"1", 1.7777778f}, {"2", 3.5555556f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sar);
    handler.frames.clear();
    handler.aspects.clear();
    EncodedClip clip = makeClip(dir, std::string("sar") + c.sar + ".h264",
                                "-f lavfi -i color=c=blue:s=160x90:r=25 -frames:v 1 -vf setsar=" + std::string(c.sar) +
                                    " " + h264(1));
    ASSERT_TRUE(clip.ok);
    VideoFrameConsumer* consumer = make("H264", 3, KS_PLAYER_PIXEL_FORMAT_BGRA);
    ASSERT_TRUE(consumer->initialize());
    feedUnits(consumer, clip);
    ASSERT_EQ(handler.frames.size(), 1u);
    EXPECT_FLOAT_EQ(handler.frames[0].aspect, c.aspect);
    ASSERT_EQ(handler.aspects.size(), 1u);
    EXPECT_FLOAT_EQ(handler.aspects[0], c.aspect);
    dismissLast();
  }
}

TEST_F(VideoConsumerTest, StepModeShowsARepeatedFrameAgainAndPauseHidesPictures) {
  EncodedClip clip = makeClip(dir, "step.h264", counterSource(64, 48, 3) + " " + h264(1));
  ASSERT_TRUE(clip.ok);
  VideoFrameConsumer* consumer = make("H264", 3, KS_PLAYER_PIXEL_FORMAT_YUV420P);
  ASSERT_TRUE(consumer->initialize());
  std::vector<uint8_t> first = {0, 0, 0, 1};
  first.insert(first.end(), clip.packets[0].begin(), clip.packets[0].end());

  CPMediaFrame f0 = frameOf(first, 0, 10);
  consumer->playFrame(f0, true);
  consumer->playFrame(f0, true);  // decoded early: skipped
  EXPECT_EQ(handler.frames.size(), 1u);
  producer.stepMode = true;
  consumer->playFrame(f0, true);  // step mode: shown again
  ASSERT_EQ(handler.frames.size(), 2u);
  EXPECT_EQ(handler.frames[1].time.tv_sec, 10);

  producer.stepMode = false;
  controller->setPaused(true);
  CPMediaFrame f1 = frameOf(clip.packets[1], 1, 11);
  consumer->playFrame(f1, true);
  EXPECT_EQ(handler.frames.size(), 2u);
  controller->setPaused(false);
  CPMediaFrame f2 = frameOf(clip.packets[2], 2, 12);
  consumer->playFrame(f2, false);  // not playing: nothing is shown
  EXPECT_EQ(handler.frames.size(), 2u);
}

TEST_F(VideoConsumerTest, MetadataWithoutAPictureIsDeliveredAlone) {
  EncodedClip clip = makeClip(dir, "meta.h264", counterSource(64, 48, 1) + " " + h264(1));
  ASSERT_TRUE(clip.ok);
  VideoFrameConsumer* consumer = make("H264", 3, KS_PLAYER_PIXEL_FORMAT_YUV420P);
  std::vector<uint8_t> sets = h264SessionSets(clip.packets[0]);
  consumer->setParameterSets(sets.data(), static_cast<unsigned>(sets.size()));
  ASSERT_TRUE(consumer->initialize());
  feedUnits(consumer, clip);
  ASSERT_EQ(handler.frames.size(), 1u);
  // With the session's sets a unit without a slice is no error, just no
  // picture: here an access-unit delimiter.
  CPMediaFrame aud = frameOf({0, 0, 0, 1, 0x09, 0xf0}, 5, 20, "objects");
  consumer->playFrame(aud, true);
  ASSERT_EQ(handler.frames.size(), 2u);
  const DeliveredFrame& f = handler.frames[1];
  EXPECT_EQ(f.metadata, "objects");
  EXPECT_EQ(f.width, 64);
  for (bool p : f.planes) EXPECT_FALSE(p);
  for (int l : f.linesize) EXPECT_EQ(l, 0);
}

TEST_F(VideoConsumerTest, ADecodeErrorDropsOnlyThatFrame) {
  EncodedClip clip = makeClip(dir, "err.mjpeg", counterSource(64, 48, 2) + " -c:v mjpeg -pix_fmt yuvj420p -f mjpeg");
  ASSERT_TRUE(clip.ok);
  VideoFrameConsumer* consumer = make("JPEG", 3, KS_PLAYER_PIXEL_FORMAT_YUV420P);
  ASSERT_TRUE(consumer->initialize());
  std::vector<uint8_t> junk = {0xff, 0xd8, 0xff, 0xc0, 0x00, 0x02, 0x01, 0xff, 0xd9};
  CPMediaFrame bad = frameOf(junk, 0, 1);
  consumer->playFrame(bad, true);
  EXPECT_TRUE(handler.frames.empty());
  bool errorLogged = false;
  for (const std::string& l : handler.logs) errorLogged |= l.find("Error while decoding frame") != std::string::npos;
  EXPECT_TRUE(errorLogged);
  CPMediaFrame good = frameOf(clip.packets[0], 1, 2);
  consumer->playFrame(good, true);
  EXPECT_EQ(handler.frames.size(), 1u);
}

// A host that asks for several buffers but gives no base gets pictures in
// the consumer's own planes: with the decoder's own format that is one
// slot, whatever count it asked for.
TEST_F(VideoConsumerTest, CountGrantedWithoutABaseUsesOnlySlotsWithPictures) {
  EncodedClip clip = makeClip(dir, "nobase.h264", counterSource(64, 48, 5) + " " + h264(1));
  ASSERT_TRUE(clip.ok);
  struct Case {
    int pixelFormat;
    int slots;
  } cases[] = {{KS_PLAYER_PIXEL_FORMAT_NATIVE, 1}, {KS_PLAYER_PIXEL_FORMAT_YUV420P, 3}, {KS_PLAYER_PIXEL_FORMAT_RGBA, 3}};
  handler.countWithoutBase = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pixelFormat);
    handler.frames.clear();
    VideoFrameConsumer* consumer = make("H264", 3, c.pixelFormat);
    ASSERT_TRUE(consumer->initialize());
    feedUnits(consumer, clip);
    EXPECT_EQ(consumer->bufferCount(), c.slots);
    ASSERT_EQ(handler.frames.size(), 5u);
    for (size_t i = 0; i < handler.frames.size(); ++i) {
      const DeliveredFrame& f = handler.frames[i];
      EXPECT_EQ(f.bufferIndex, i % c.slots);
      if (c.pixelFormat != KS_PLAYER_PIXEL_FORMAT_RGBA) {
        EXPECT_NEAR(f.centre, counterLuma(static_cast<int>(i)), 6) << "frame " << i;
      }
    }
    dismissLast();
  }
}

// Every host callback of a play runs with no engine lock held, so that the
// host may call into the player from it.
TEST_F(VideoConsumerTest, HostCallbacksRunWithoutTheFrameMutex) {
  EncodedClip clip = makeClip(dir, "free.h264", counterSource(64, 48, 3) + " " + h264(1));
  ASSERT_TRUE(clip.ok);
  handler.grant = 2;
  handler.hostBytes = 2 * 64 * 48 * 4;
  handler.watched = &controller->frameMutex();
  VideoFrameConsumer* consumer = make("H264", 3, KS_PLAYER_PIXEL_FORMAT_RGBA);
  ASSERT_TRUE(consumer->initialize());
  feedUnits(consumer, clip);
  CPMediaFrame junk = frameOf({0, 0, 0, 1, 0x65, 0xff, 0xff, 0xff, 0xff, 0xff}, 10, 20);
  consumer->playFrame(junk, true);  // logs a decode error
  EXPECT_EQ(handler.frames.size(), 3u);
  std::set<std::string> seen(handler.calls.begin(), handler.calls.end());
  EXPECT_TRUE(seen.count("lock 0") && seen.count("unlock 0") && seen.count("allocate 64x48 1"));
  EXPECT_FALSE(handler.logs.empty());
  EXPECT_EQ(handler.calledWithWatchedHeld, std::vector<std::string>{});
}

// With frame threads a packet's picture comes out some packets later and
// carries its metadata then; only a packet that never gives a picture has
// its metadata delivered alone.
// Runs on two of the CPUs this thread may use while alive: the decoder opened meanwhile
// sizes its frame threads by them.
class TwoCpus {
public:
  TwoCpus() {
    CPU_ZERO(&saved_);
    if (sched_getaffinity(0, sizeof saved_, &saved_) != 0) return;
    cpu_set_t two;
    CPU_ZERO(&two);
    int taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
      if (CPU_ISSET(cpu, &saved_)) {
        CPU_SET(cpu, &two);
        ++taken;
      }
    }
    pinned_ = taken == 2 && sched_setaffinity(0, sizeof two, &two) == 0;
  }
  ~TwoCpus() {
    if (pinned_) sched_setaffinity(0, sizeof saved_, &saved_);
  }
  bool pinned() const { return pinned_; }

private:
  cpu_set_t saved_;
  bool pinned_ = false;
};

// Three frame threads, as on a two-CPU machine: the failed decoding of the bare delimiter
// is reported by the send of a later packet, which the decoder took all the same, and its
// picture comes out later like any other.
TEST_F(VideoConsumerTest, FrameThreadsDeliverEachFramesMetadataOnce) {
  const int frames = 30;
  EncodedClip clip = makeClip(dir, "threads.h264", counterSource(64, 48, frames) + " " + h264(1));
  ASSERT_TRUE(clip.ok);
  VideoFrameConsumer* consumer = make("H264", 2, KS_PLAYER_PIXEL_FORMAT_YUV420P);
  {
    TwoCpus cpus;
    if (!cpus.pinned()) GTEST_SKIP() << "frame threads need two CPUs";
    ASSERT_TRUE(consumer->initialize());
  }
  ASSERT_EQ(consumer->decoder().context()->active_thread_type, FF_THREAD_FRAME);
  int64_t number = 0;
  for (int i = 0; i < frames; ++i) {
    if (i == frames / 2) {
      CPMediaFrame aud = frameOf({0, 0, 0, 1, 0x09, 0xf0}, number++, kBaseSecond + i, "objects");
      consumer->playFrame(aud, true);
    }
    CPMediaFrame f = frameOf(clip.packets[i], number++, kBaseSecond + i, "m" + std::to_string(i));
    consumer->playFrame(f, true);
  }
  std::map<std::string, int> deliveries;
  std::map<std::string, bool> withPicture;
  for (const DeliveredFrame& f : handler.frames) {
    ++deliveries[f.metadata];
    withPicture[f.metadata] = f.planes[0];
  }
  for (const auto& entry : deliveries) EXPECT_EQ(entry.second, 1) << entry.first;
  EXPECT_EQ(deliveries["objects"], 1);
  EXPECT_FALSE(withPicture["objects"]);
  // The decoder still holds the last few pictures.
  for (int i = 0; i < frames / 2; ++i) {
    std::string tag = "m" + std::to_string(i);
    EXPECT_EQ(deliveries[tag], 1) << tag;
    EXPECT_TRUE(withPicture[tag]) << tag;
  }
}
