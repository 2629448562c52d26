// H.264 as RTP senders pack it, through the H.264 RTP source and the video
// consumer on a real loop: whatever the packing and the marker bits, each
// picture of the encoder comes out once, whole, with its own time; and a
// player that joins an open group of pictures shows pictures from its next
// I-frame on.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/avutil.h>
}

#include "impl/consumer/ConsumerFixture.h"
#include "impl/consumer/EncodedClip.h"
#include "impl/consumer/VideoFrameConsumer.h"
#include "transport/framework/Groupsock.h"
#include "transport/rtp/TransportTestSupport.h"
#include "transport/session/H264VideoRTPSource.h"

using namespace kestrova::media;
using namespace kestrova::media::test;

namespace {

enum class Packing {
  kUnitPerPacket,     // one unit a packet, the marker on the picture's last
  kStapA,             // all units of a picture in one STAP-A, marked
  kEveryUnitMarked,   // one unit a packet, each marked
};

const uint32_t kSsrc = 0x1234abcd;
const size_t kMaxPayload = 1200;

// RTP packets of one access unit's units (without start codes).
class Packetiser {
public:
  void add(const std::vector<std::vector<uint8_t>>& units, uint32_t timestamp, Packing packing) {
    if (packing == Packing::kStapA) {
      std::vector<uint8_t> stap = {24};
      for (const auto& u : units) {
        stap[0] |= u[0] & 0x60;  // the highest NRI of the units
        stap.push_back(static_cast<uint8_t>(u.size() >> 8));
        stap.push_back(static_cast<uint8_t>(u.size()));
        stap.insert(stap.end(), u.begin(), u.end());
      }
      packets.push_back(makeRTPPacket(seq_++, timestamp, kSsrc, stap, 96, true));
      return;
    }
    for (size_t i = 0; i < units.size(); ++i) {
      const bool marked = packing == Packing::kEveryUnitMarked || i + 1 == units.size();
      const std::vector<uint8_t>& u = units[i];
      if (u.size() <= kMaxPayload) {
        packets.push_back(makeRTPPacket(seq_++, timestamp, kSsrc, u, 96, marked));
        continue;
      }
      // FU-A fragments.
      for (size_t at = 1; at < u.size(); at += kMaxPayload) {
        const size_t end = std::min(u.size(), at + kMaxPayload);
        std::vector<uint8_t> fu = {static_cast<uint8_t>((u[0] & 0xE0) | 28),
                                   static_cast<uint8_t>((u[0] & 0x1F) | (at == 1 ? 0x80 : 0) |
                                                        (end == u.size() ? 0x40 : 0))};
        fu.insert(fu.end(), u.begin() + static_cast<long>(at), u.begin() + static_cast<long>(end));
        packets.push_back(makeRTPPacket(seq_++, timestamp, kSsrc, fu, 96, marked && end == u.size()));
      }
    }
  }
  std::vector<std::vector<uint8_t>> packets;

private:
  uint16_t seq_ = 1000;
};

class H264RtpUnits : public ::testing::Test {
protected:
  void SetUp() override {
    env = AdaptiveUsageEnvironment::createNew(*loop.scheduler, &handler);
    controller = new AudioVideoPlaybackController(*env, &producer, &handler, 0, 0);
    producer.controller = controller;
    producer.setServerVersion(-1);
  }
  void TearDown() override {
    Medium::close(controller);
    producer.controller = nullptr;
    env->forceReclaim();
  }

  // Sends the packets to a fresh H.264 source and consumer and runs the loop
  // until all have been taken; then the stream ends (as at an RTCP BYE).
  void play(const std::vector<std::vector<uint8_t>>& packets, const std::vector<uint8_t>& sprop) {
    handler.frames.clear();
    struct in_addr loopback;
    loopback.s_addr = htonl(INADDR_LOOPBACK);
    Groupsock socket(*env, loopback, Port(0), 255);
    ASSERT_GE(socket.socketNum(), 0);
    struct sockaddr_in bound = {};
    socklen_t length = sizeof bound;
    ASSERT_EQ(getsockname(socket.socketNum(), reinterpret_cast<sockaddr*>(&bound), &length), 0);
    H264VideoRTPSource* source = H264VideoRTPSource::createNew(*env, &socket, 96);
    StreamDescription* stream = new StreamDescription();
    stream->mediaType = 1;
    stream->codecName = "H264";
    VideoFrameConsumer* consumer = VideoFrameConsumer::createNew(*env, controller, 2000000, 2,
                                                                 KS_PLAYER_PIXEL_FORMAT_YUV420P, stream, false);
    controller->setConsumer(consumer, 1);
    if (!sprop.empty()) consumer->setParameterSets(sprop.data(), static_cast<unsigned>(sprop.size()));
    ASSERT_TRUE(consumer->initialize());
    ASSERT_TRUE(consumer->startPlaying(*source, nullptr, nullptr));
    // A few pictures at a time: the socket's buffer holds them all.
    for (size_t i = 0; i < packets.size(); ++i) {
      peer.sendTo(ntohs(bound.sin_port), packets[i]);
      if (i % 50 == 49 || i + 1 == packets.size()) {
        ASSERT_TRUE(loop.runUntilDrained({socket.socketNum()}, [this] { return handler.frames.size(); }));
      }
    }
    source->handleClosure();
    consumer->drain();
    controller->removeConsumer(consumer);
    Medium::close(consumer);
    Medium::close(source);
  }

  TestLoop loop;
  UdpPeer peer;
  CapturingHandler handler;
  VersionedProducer producer;
  AdaptiveUsageEnvironment* env = nullptr;
  AudioVideoPlaybackController* controller = nullptr;
  gstpeer::TempDir dir;
};

std::vector<std::vector<uint8_t>> withoutSets(const std::vector<std::vector<uint8_t>>& units) {
  std::vector<std::vector<uint8_t>> out;
  for (const auto& u : units) {
    const int type = u[0] & 0x1F;
    if (type != 7 && type != 8) out.push_back(u);
  }
  return out;
}

}  // namespace

TEST_F(H264RtpUnits, EveryPictureOnceWhateverThePackingAndTheMarkers) {
  struct Case {
    const char* what;
    Packing packing;
    int slices;
  } cases[] = {
      {"one unit a packet, the marker on the picture's last", Packing::kUnitPerPacket, 4},
      {"a STAP-A of each picture's four slices", Packing::kStapA, 4},
      {"every one of four slices marked", Packing::kEveryUnitMarked, 4},
      {"one slice a picture, every unit marked", Packing::kEveryUnitMarked, 1},
  };
  const int frames = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EncodedClip clip = makeClip(dir, "s" + std::to_string(c.slices) + ".h264",
                                counterSource(160, 128, frames) +
                                    " -c:v libx264 -preset ultrafast -bf 0 -g 12 -pix_fmt yuv420p -x264-params "
                                    "scenecut=0:log-level=error:slices=" +
                                    std::to_string(c.slices) + " -f h264");
    ASSERT_TRUE(clip.ok);
    ASSERT_EQ(clip.packets.size(), static_cast<size_t>(frames));
    Packetiser packetiser;
    for (int i = 0; i < frames; ++i) {
      std::vector<std::vector<uint8_t>> units = gstpeer::splitAnnexB(clip.packets[static_cast<size_t>(i)]);
      packetiser.add(units, static_cast<uint32_t>(i) * 3600u, c.packing);
    }
    play(packetiser.packets, {});
    EXPECT_EQ(handler.frames.size(), static_cast<size_t>(frames));
    if (handler.frames.size() != static_cast<size_t>(frames)) continue;
    for (size_t i = 0; i < handler.frames.size(); ++i) {
      const DeliveredFrame& f = handler.frames[i];
      EXPECT_EQ(f.width, 160);
      EXPECT_NEAR(f.centre, counterLuma(static_cast<long>(i)), 6) << "picture " << i;
      if (i > 0) {
        EXPECT_TRUE(timercmp(&handler.frames[i - 1].time, &f.time, <)) << "picture " << i;
      }
    }
  }
}

// A camera whose groups begin with I-frames that are no IDR (open groups of
// pictures, the parameter sets only in the session description), joined in
// the middle of a group: the decoder gives nothing until the next I-frame,
// starts again on the stall and must take that I-frame to go on.
TEST_F(H264RtpUnits, AJoinInAnOpenGroupShowsPicturesFromItsNextIFrame) {
  VideoFrameConsumer::setStallBoundForTests(std::chrono::milliseconds(0));
  const int frames = 72;
  const int group = 24;
  const int joinAt = 3;  // in decoding order
  EncodedClip clip = makeClip(dir, "open.ts",
                              counterSource(160, 128, frames) +
                                  " -c:v libx264 -preset ultrafast -bf 2 -g " + std::to_string(group) +
                                  " -pix_fmt yuv420p -x264-params open-gop=1:scenecut=0:b-adapt=0:log-level=error"
                                  " -f mpegts");
  ASSERT_TRUE(clip.ok);
  ASSERT_EQ(clip.packets.size(), static_cast<size_t>(frames));
  std::vector<uint8_t> sprop = h264SessionSets(clip.packets[0]);
  ASSERT_FALSE(sprop.empty());
  // The display index of each packet, and of the group's first I-frame
  // after the join.
  const int64_t firstPts = clip.pts[0];
  std::vector<long> shownAs;
  for (int64_t pts : clip.pts) shownAs.push_back(static_cast<long>((pts - firstPts) / 3600));
  long nextI = -1;
  for (int i = joinAt; i < frames && nextI < 0; ++i) {
    for (const auto& u : gstpeer::splitAnnexB(clip.packets[static_cast<size_t>(i)]))
      if ((u[0] & 0x1F) == 5) {
        FAIL() << "an IDR after the first picture";
      }
    if (shownAs[static_cast<size_t>(i)] % group == 0) nextI = shownAs[static_cast<size_t>(i)];
  }
  ASSERT_EQ(nextI, group);
  Packetiser packetiser;
  for (int i = joinAt; i < frames; ++i) {
    const auto units = withoutSets(gstpeer::splitAnnexB(clip.packets[static_cast<size_t>(i)]));
    packetiser.add(units, static_cast<uint32_t>(clip.pts[static_cast<size_t>(i)] - firstPts), Packing::kUnitPerPacket);
  }
  play(packetiser.packets, sprop);
  VideoFrameConsumer::setStallBoundForTests(VideoFrameConsumer::kStallBound);
  int told = 0;
  for (const std::string& l : handler.logs) told += l.find("while they keep coming") != std::string::npos;
  EXPECT_EQ(told, 1) << "the join is a stall";
  // Each picture from the I-frame's on, in display order, with its luma.
  std::set<long> seen;
  long previous = -1;
  for (const DeliveredFrame& f : handler.frames) {
    ASSERT_EQ(f.width, 160);
    // The luma tells the picture within a cycle of 12; pictures come in
    // display order from the I-frame on.
    long index = previous < 0 ? nextI : previous + 1;
    EXPECT_NEAR(f.centre, counterLuma(index), 6) << "picture " << index;
    seen.insert(index);
    previous = index;
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(frames - nextI));
}
