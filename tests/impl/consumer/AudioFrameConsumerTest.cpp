/*
 * Feeds encoded audio units to an audio consumer and checks what reaches the host's handler:
 * decoded samples, or the unit's own bytes, with the right time. Each test creates its consumer
 * through make(), which attaches it to the fixture's controller, then hands units in with feed()
 * or plays a ready frame directly. Results are read from the handler's records, which pile up over
 * a test, so expected frame counts include earlier deliveries unless the records are cleared.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "impl/consumer/AudioFrameConsumer.h"
#include "impl/consumer/ConsumerFixture.h"
#include "impl/consumer/EncodedClip.h"

using namespace kestrova::media;
using namespace kestrova::media::test;

namespace {

class AudioConsumerTest : public ConsumerFixture {
protected:
  AudioFrameConsumer* make(const std::string& codec, int decoderMode, const std::vector<uint8_t>& config = {}) {
    AudioFrameConsumer* c = AudioFrameConsumer::createNew(*env, controller, 100000, decoderMode,
                                                          stream(0, codec, config));
    // A refused consumer is returned as null and not attached, so teardown closes just the ones
    // that were created.
    if (c != nullptr) attach(c, 0);
    return c;
  }
  void feed(AudioFrameConsumer* c, const std::vector<uint8_t>& unit, bool inBand = false, long second = 1) {
    struct timeval t = {static_cast<time_t>(second), 0};
    c->addData(unit.data(), static_cast<unsigned>(unit.size()), t, inBand, nullptr);
  }
  size_t deliveredBytes() const {
    size_t n = 0;
    for (const DeliveredFrame& f : handler.frames) n += static_cast<size_t>(f.linesize[0]);
    return n;
  }

  gstpeer::TempDir dir;
};

// Copying by iterators keeps embedded NUL bytes, which the in-band header cases need.
std::vector<uint8_t> bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

}  // namespace

TEST_F(AudioConsumerTest, AacDecodesToTheExpectedSamples) {
  struct Case {
    int channels;
    int reportedChannels;  // FAAD2 upmixes mono to two
  } cases[] = {{2, 2}, {1, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channels);
    handler.frames.clear();
    handler.newStreams.clear();
    EncodedClip clip = makeClip(dir, "tone" + std::to_string(c.channels) + ".m4a",
                                "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=0.5 -ac " +
                                    std::to_string(c.channels) + " -c:a aac -b:a 64k");
    ASSERT_TRUE(clip.ok);
    ASSERT_FALSE(clip.extradata.empty());
    // The container's codec configuration goes along because AAC decoding cannot be set up without
    // it.
    AudioFrameConsumer* consumer = make("MPEG4-GENERIC", 2, clip.extradata);
    ASSERT_NE(consumer, nullptr);
    ASSERT_EQ(handler.newStreams.size(), 1u);
    EXPECT_EQ(handler.newStreams[0].clockRate, 48000);
    EXPECT_EQ(handler.newStreams[0].bitsPerSample, 16);
    EXPECT_EQ(handler.newStreams[0].channels, c.reportedChannels);
    EXPECT_TRUE(handler.logged("Audio decoder has inited (rate:"));
    for (const auto& unit : clip.packets) feed(consumer, unit);
    // The first unit primes the decoder; every other one gives 1024 samples
    // per channel.
    EXPECT_TRUE(handler.logged("Decoded zero samples\n"));
    ASSERT_EQ(handler.frames.size(), clip.packets.size() - 1);
    for (const DeliveredFrame& f : handler.frames) {
      // 16-bit samples take two bytes, so both cases expect 1024 * 2 * 2 = 4096 bytes, mono being
      // upmixed.
      EXPECT_EQ(f.linesize[0], 1024 * c.reportedChannels * 2);
      EXPECT_EQ(f.width, 0);
      EXPECT_FALSE(f.planes[1]);
    }
    // Detaches and closes this case's consumer before the next one attaches for the same media
    // type; it also leaves the fixture's list, so teardown does not close it again.
    dismissLast();
  }
}

TEST_F(AudioConsumerTest, OtherCodecsAndDecodingOffPassUnchanged) {
  // Mode 2 turns decoding on for AAC, yet a PCMU unit still passes through with its 160 bytes.
  AudioFrameConsumer* pcmu = make("PCMU", 2);
  ASSERT_NE(pcmu, nullptr);
  EXPECT_FALSE(pcmu->isDecoding());
  EXPECT_EQ(handler.newStreams.size(), 1u);
  std::vector<uint8_t> unit(160, 0x7f);
  feed(pcmu, unit);
  ASSERT_EQ(handler.frames.size(), 1u);
  EXPECT_EQ(handler.frames[0].linesize[0], 160);
  EXPECT_EQ(handler.frames[0].firstBytes, std::vector<uint8_t>(8, 0x7f));

  // With mode 0 no decoder is set up, so the missing configuration does not matter here.
  AudioFrameConsumer* aacOff = make("MPEG4-GENERIC", 0);
  ASSERT_NE(aacOff, nullptr);
  EXPECT_FALSE(aacOff->isDecoding());
}

TEST_F(AudioConsumerTest, AacWithoutConfigurationIsRefused) {
  EXPECT_EQ(make("MPEG4-GENERIC", 2), nullptr);
  EXPECT_STREQ(env->getResultMsg(), "Cannot initialize decoding facility (No configuration data provided)");
  EXPECT_TRUE(handler.newStreams.empty());
}

TEST_F(AudioConsumerTest, InBandHeaderRules) {
  producer.setServerVersion(310);
  AudioFrameConsumer* consumer = make("PCMA", 2);
  ASSERT_NE(consumer, nullptr);

  // The NUL that ends the header is added as a char, since one inside the literal would cut the
  // string short.
  std::vector<uint8_t> timed = bytes(std::string("KSTime: 77.5") + '\0' + "pcm-bytes");
  feed(consumer, timed, true);
  ASSERT_EQ(handler.frames.size(), 1u);
  EXPECT_EQ(handler.frames[0].time.tv_sec, 77);
  // The digits after the dot count as whole microseconds, not as a fraction: "77.5" gives 5, not
  // 500000.
  EXPECT_EQ(handler.frames[0].time.tv_usec, 5);
  EXPECT_EQ(handler.frames[0].linesize[0], static_cast<int>(timed.size())) << "the header stays in the unit";

  // Here the header text starts only at byte 12 and no NUL follows it, so the unit is dropped and
  // the count stays at 1.
  feed(consumer, bytes(std::string(12, 'x') + "KSTime: 1.2"), true);
  EXPECT_EQ(handler.frames.size(), 1u);
  EXPECT_TRUE(handler.logged("Frame does not have extra headers. Skiping..\n"));

  // The header is in place but holds no time, which drops the unit with a different message.
  feed(consumer, bytes(std::string("KSTime: ") + '\0' + "xx"), true);
  EXPECT_EQ(handler.frames.size(), 1u);
  EXPECT_TRUE(handler.logged(") Skiping..\n"));

  // From an unknown server a unit without a header keeps its arrival time.
  producer.setServerVersion(0);
  feed(consumer, bytes("plain audio bytes"), true, 42);
  ASSERT_EQ(handler.frames.size(), 2u);
  EXPECT_EQ(handler.frames[1].time.tv_sec, 42);
}

TEST_F(AudioConsumerTest, PausedAudioIsNotDeliveredEvenWhileStepping) {
  AudioFrameConsumer* consumer = make("PCMU", 2);
  ASSERT_NE(consumer, nullptr);
  controller->setPaused(true);
  producer.stepMode = true;
  MediaFrame* f = new MediaFrame(controller->memoryCounter());
  f->assign(reinterpret_cast<const uint8_t*>("abcd"), 4);
  CPMediaFrame frame(f);
  // Playing the frame directly lets the test offer the same one again under each condition; with
  // step mode on, the pause still holds it back.
  consumer->playFrame(frame, true);
  EXPECT_TRUE(handler.frames.empty());
  controller->setPaused(false);
  consumer->playFrame(frame, true);
  EXPECT_EQ(handler.frames.size(), 1u);
  // Not paused any more, but with the flag false the frame is not delivered, so the count stays at
  // 1.
  consumer->playFrame(frame, false);
  EXPECT_EQ(handler.frames.size(), 1u);
}
