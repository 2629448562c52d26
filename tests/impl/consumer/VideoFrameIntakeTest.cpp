/*
 * Checks how VideoFrameIntake turns one received unit at a time into a frame for the decoder, for
 * H.264, HEVC, MJPEG and MPEG video. Work goes in two steps: take judges the unit and fills a
 * plan, then write builds the frame in a buffer of plan.frameSize bytes. The intake keeps state
 * between units, such as pending parameter sets and the last SEI header, so the order of the feeds
 * within a test matters. Refusals are checked by the pieces of text that reach the recording
 * handler.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "impl/producer/AdaptiveUsageEnvironment.h"
#include "impl/Mutex.h"
#include "impl/consumer/VideoFrameIntake.h"
#include "peers/ManualTaskScheduler.h"
#include "peers/RecordingHandler.h"

using namespace kestrova::media;
using namespace kestrova::media::test;

namespace {

typedef std::vector<uint8_t> Bytes;

// The left operand is taken by value, so a chain such as kStart + sps + kStart builds on copies
// and leaves the shared constants unchanged.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes withNul(const std::string& s) { return text(s) + Bytes{0}; }
// Four bytes long, which is where the + 4 in the pending-length checks comes from.
const Bytes kStart = {0, 0, 0, 1};

class IntakeTest : public ::testing::Test {
protected:
  void SetUp() override { env = AdaptiveUsageEnvironment::createNew(scheduler, &handler); }
  void TearDown() override { env->forceReclaim(); }

  // What the unit became: false when no frame; else the frame's bytes.
  bool feed(VideoFrameIntake& intake, const Bytes& unit, Bytes& frame, VideoFrameIntake::Plan& plan,
            bool inBand = true, int serverVersion = 1, struct timeval time = {5, 6},
            const std::string* metadata = nullptr) {
    // take gets a writable pointer, so it works on a copy that is compared with the original
    // afterwards. The copy must also outlive write, which is handed the plan but not the unit.
    Bytes copy = unit;
    if (!intake.take(copy.data(), static_cast<unsigned>(copy.size()), time, inBand, metadata, serverVersion, plan))
      return false;
    // Filled with 0xee so that a byte write leaves out shows up in the comparison with the
    // expected frame.
    frame.assign(plan.frameSize, 0xee);
    intake.write(plan, frame.data(), &lock);
    EXPECT_EQ(copy, unit) << "the unit was written";
    return true;
  }
  // Matches a whole log entry, not a part of one. A message logged in several pieces therefore has
  // to be looked up piece by piece, as with the sizes "5004" and "3".
  bool logged(const std::string& piece) {
    std::vector<std::string> logs = handler.logs();
    return std::find(logs.begin(), logs.end(), piece) != logs.end();
  }

  ManualTaskScheduler scheduler;
  RecordingHandler handler;
  AdaptiveUsageEnvironment* env = nullptr;
  Mutex lock;
  Bytes frame;
  VideoFrameIntake::Plan plan;
};

}  // namespace

TEST_F(IntakeTest, H264ParameterSetsGoInFrontOfTheNextSlice) {
  VideoFrameIntake intake(*env, VideoCodec::kH264, false);
  Bytes sps = {0x67, 0x42, 0x00, 0x1e};
  Bytes pps = {0x68, 0xce, 0x38, 0x80};
  Bytes idr = {0x65, 0x88, 0x84, 0x00};
  EXPECT_FALSE(feed(intake, sps, frame, plan, true, -1));
  EXPECT_FALSE(feed(intake, pps, frame, plan, true, -1));
  ASSERT_TRUE(feed(intake, idr, frame, plan, true, -1));
  EXPECT_EQ(frame, kStart + sps + kStart + pps + kStart + idr);
  EXPECT_TRUE(plan.singleUnit) << "the recorder need not look for trailing SEI units";
  EXPECT_TRUE(VideoCodec::isKeyFrame(VideoCodec::kH264, frame.data(), frame.size()));
  // One start code more than the frame has in front of its slice: 4 + 8 + 8 = 20 bytes for two
  // sets of four bytes each.
  EXPECT_EQ(intake.lastParameterSets(), kStart + kStart + sps + kStart + pps);
  Bytes slice = {0x41, 0x9a, 0x00, 0x10};
  ASSERT_TRUE(feed(intake, slice, frame, plan, true, -1));
  // The sets went out with the IDR, so the next slice gets its own start code and nothing else.
  EXPECT_EQ(frame, kStart + slice);
  Bytes padded = frame + Bytes(128, 0);
  EXPECT_FALSE(VideoCodec::isKeyFrame(VideoCodec::kH264, padded.data(), frame.size()));
}

TEST_F(IntakeTest, ParameterSetLimit) {
  // Any set a configuration record can hold: 16-bit lengths.
  VideoFrameIntake intake(*env, VideoCodec::kH264, false);
  // One byte over the limit. The first byte 0x67 makes it a sequence parameter set, since 0x67 &
  // 0x1f is 7.
  Bytes big(VideoFrameIntake::kMaxParameterSet + 1, 0x11);
  big[0] = 0x67;
  EXPECT_FALSE(feed(intake, big, frame, plan));
  EXPECT_TRUE(logged("No more space for h264 params\n"));
  EXPECT_EQ(intake.pendingLength(), 0u);
  big.resize(VideoFrameIntake::kMaxParameterSet);
  EXPECT_FALSE(feed(intake, big, frame, plan));
  EXPECT_EQ(intake.pendingLength(), big.size() + 4);
  // A few of them, not without end.
  size_t fed = 1;
  // Stops when one more set and its start code would pass the capacity, so the feed after the loop
  // has to be refused. fed starts at 1 for the set already pending.
  while (intake.pendingLength() + 4 + big.size() <= VideoFrameIntake::kParameterSetsCapacity) {
    feed(intake, big, frame, plan);
    ++fed;
  }
  EXPECT_GE(fed, 3u);
  const size_t full = intake.pendingLength();
  EXPECT_FALSE(feed(intake, big, frame, plan));
  EXPECT_EQ(intake.pendingLength(), full);

  // The session's sets of an x265 stream with its encoder-information SEI
  // run well past a kilobyte.
  VideoFrameIntake session(*env, VideoCodec::kHEVC, false);
  Bytes sets(2500, 0x22);
  session.setParameterSets(sets.data(), static_cast<unsigned>(sets.size()));
  EXPECT_EQ(session.sessionParameterSets(), sets);
  EXPECT_EQ(session.pendingLength(), sets.size() + 4);
  // As long as the whole capacity, so the start code alone takes it 4 bytes over.
  Bytes huge(VideoFrameIntake::kParameterSetsCapacity, 0x22);
  session.setParameterSets(huge.data(), static_cast<unsigned>(huge.size()));
  EXPECT_EQ(session.pendingLength(), sets.size() + 4) << "refused; the pending sets stay";
}

TEST_F(IntakeTest, HevcParameterSetsAllGoInFrontOfTheNextPicture) {
  VideoFrameIntake intake(*env, VideoCodec::kHEVC, false);
  // HEVC keeps the unit type in bits 1 to 6 of the first byte: '@' is 0x40, and 0x40 >> 1 is 32.
  Bytes vps = text("@\x01\x0c\x01");     // type 32
  Bytes sps = {0x42, 0x01, 0x01, 0x01};  // type 33
  Bytes pps = {0x44, 0x01, 0xc1, 0x72};  // type 34
  Bytes cra = {0x2a, 0x01, 0xaf, 0x10};  // type 21
  EXPECT_FALSE(feed(intake, vps, frame, plan, true, -1));
  EXPECT_FALSE(feed(intake, sps, frame, plan, true, -1));
  EXPECT_FALSE(feed(intake, pps, frame, plan, true, -1));
  ASSERT_TRUE(feed(intake, cra, frame, plan, true, -1));
  EXPECT_EQ(frame, kStart + vps + kStart + sps + kStart + pps + kStart + cra);
  EXPECT_EQ(intake.lastParameterSets(), kStart + kStart + vps + kStart + sps + kStart + pps);
  Bytes padded = frame + Bytes(128, 0);
  EXPECT_TRUE(VideoCodec::isKeyFrame(VideoCodec::kHEVC, padded.data(), frame.size()));
  // A CRA without sets in front is a key frame too: an open group of
  // pictures has no other.
  ASSERT_TRUE(feed(intake, cra, frame, plan, true, -1));
  padded = frame + Bytes(128, 0);
  EXPECT_TRUE(VideoCodec::isKeyFrame(VideoCodec::kHEVC, padded.data(), frame.size()));
  // Not in band: a plain frame, nothing collected.
  ASSERT_TRUE(feed(intake, vps, frame, plan, false));
  // In band the same VPS gave no frame and was held back.
  EXPECT_EQ(frame, kStart + vps);
  EXPECT_EQ(intake.pendingLength(), 0u);
}

TEST_F(IntakeTest, SeiHeaderTimesEveryFollowingFrame) {
  VideoFrameIntake intake(*env, VideoCodec::kH264, false);
  // Four leading bytes, the header text with its NUL, then the objects; ObjsSize counts just the
  // three bytes of "abc".
  Bytes sei = Bytes{0x06, 0x20, 0x00, 'V'} + withNul("KSTime: 12.250000;Size: 0;ObjsSize: 3") + text("abc");
  EXPECT_FALSE(feed(intake, sei, frame, plan));
  EXPECT_EQ(intake.seiLength(), sei.size());
  Bytes slice = {0x41, 0x9a, 0x00, 0x10};
  // Two rounds, because the header must outlast the first slice. Its 12.250000 replaces the {5, 6}
  // that feed passes as the time.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(feed(intake, slice, frame, plan));
    EXPECT_EQ(plan.time.tv_sec, 12);
    EXPECT_EQ(plan.time.tv_usec, 250000);
    EXPECT_EQ(plan.metadata, "abc");
  }
  // A SEI without the marker bytes is dropped and changes nothing.
  EXPECT_FALSE(feed(intake, Bytes{0x06, 0x05, 0x00, 'V', 1, 2}, frame, plan));
  ASSERT_TRUE(feed(intake, slice, frame, plan));
  EXPECT_EQ(plan.time.tv_sec, 12);
  // Metadata given outside the frame wins.
  std::string outside = "outside";
  ASSERT_TRUE(feed(intake, slice, frame, plan, true, 1, {5, 6}, &outside));
  EXPECT_EQ(plan.metadata, "outside");
}

TEST_F(IntakeTest, MjpegTrailerIsRebuiltWithoutTheHeader) {
  VideoFrameIntake intake(*env, VideoCodec::kMJPEG, false);
  Bytes jpeg(5000, 0x33);
  jpeg[0] = 0xff;
  jpeg[1] = 0xd8;
  jpeg[4998] = 0xff;
  jpeg[4999] = 0xd9;
  auto build = [&](int declared) {
    char header[128];
    snprintf(header, sizeof header, "KSTime: 170000.123456;Size: %d;ObjsSize: 10", declared);
    std::string h = header;
    Bytes unit(jpeg.begin(), jpeg.begin() + 4998);
    // The segment's length byte counts itself and the byte before it, the text and the NUL: 2 + 45
    // + 1 = 48. The ten object bytes lie beyond that length, ahead of the end marker.
    unit = unit + Bytes{0xff, 0xfe, 0x00, static_cast<uint8_t>(2 + h.size() + 1)} + withNul(h) + text("0123456789") +
           Bytes{0xff, 0xd9};
    return unit;
  };
  Bytes unit = build(5000);
  // 4998 picture bytes, 4 of segment start, 46 of text with NUL, 10 of objects and 2 of end
  // marker.
  ASSERT_EQ(unit.size(), 5060u);  // a 45-character header
  ASSERT_TRUE(feed(intake, unit, frame, plan));
  EXPECT_EQ(frame, jpeg);
  EXPECT_EQ(plan.metadata, "0123456789");
  EXPECT_EQ(plan.time.tv_sec, 170000);
  EXPECT_EQ(plan.time.tv_usec, 123456);

  // The declared size is one short of the real picture. The logged 5004 equals the unit's 5060
  // bytes less 46 of header text and 10 of objects.
  EXPECT_FALSE(feed(intake, build(4999), frame, plan));
  EXPECT_TRUE(logged("frame's size ("));
  EXPECT_TRUE(logged("5004"));
  EXPECT_TRUE(logged(".. skip it\n"));
}

TEST_F(IntakeTest, HostileHeadersAreRefused) {
  struct Case {
    const char* what;
    Bytes unit;
    VideoCodec::Kind kind;
  } cases[] = {
      {"objects size beyond the unit", Bytes{1, 2, 3} + withNul("KSTime: 1.2;Size: 0;ObjsSize: 500") + text("ab"),
       VideoCodec::kMPEG4},
      {"negative objects size", Bytes{1, 2, 3} + withNul("KSTime: 1.2;Size: 0;ObjsSize: -5") + text("ab"),
       VideoCodec::kMPEG4},
      {"negative size", Bytes{1, 2, 3} + withNul("KSTime: 1.2;Size: -1;ObjsSize: 0") + text("ab"), VideoCodec::kMPEG2},
      {"objects size without a NUL", Bytes{1, 2, 3} + text("KSTime: 1.2;Size: 0;ObjsSize: 1"), VideoCodec::kMPEG4},
      {"jpeg size beyond the unit", Bytes{0xff, 0xd8, 1, 2, 3, 4, 0xff, 0xfe, 0, 9} +
                                        withNul("KSTime: 1.2;Size: 900000;ObjsSize: 0") + Bytes{0xff, 0xd9},
       VideoCodec::kMJPEG},
      {"three fields", Bytes{1, 2, 3} + withNul("KSTime: 1.2;Size: 0") + text("ab"), VideoCodec::kMPEG4},
      {"tag without digits", Bytes{1, 2, 3} + withNul("KSTime: ") + text("ab"), VideoCodec::kMPEG4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The handler is shared by the cases, so without clearing it an earlier case's message would
    // satisfy the check. The intake is new each time for the same reason.
    handler.clear();
    VideoFrameIntake intake(*env, c.kind, false);
    EXPECT_FALSE(feed(intake, c.unit, frame, plan));
    EXPECT_TRUE(logged(") Skiping..\n"));
  }
}

TEST_F(IntakeTest, ShortFormAndMissingHeaders) {
  VideoFrameIntake intake(*env, VideoCodec::kMPEG4, false);
  Bytes unit = Bytes{0, 0, 1, 0xb6, 0x10} + withNul("KSTime: 12.5");
  ASSERT_TRUE(feed(intake, unit, frame, plan));
  EXPECT_EQ(plan.time.tv_sec, 12);
  // The digits after the point are read as a count of microseconds, not as a fraction: "12.5"
  // gives 5, while "12.250000" gives 250000.
  EXPECT_EQ(plan.time.tv_usec, 5);
  EXPECT_EQ(frame, unit);

  Bytes bare = {0, 0, 1, 0xb6, 0x10, 0x20};
  // The server version decides what a missing header means: 310 refuses the unit, 0 takes it with
  // the caller's time and logs a notice, and -1 takes it silently.
  EXPECT_FALSE(feed(intake, bare, frame, plan, true, 310));
  EXPECT_TRUE(logged("Frame does not have extra headers. Skiping..\n"));
  ASSERT_TRUE(feed(intake, bare, frame, plan, true, 0, {77, 8}));
  EXPECT_TRUE(logged("stream is going from unknown server\n"));
  EXPECT_EQ(plan.time.tv_sec, 77);
  handler.clear();
  ASSERT_TRUE(feed(intake, bare, frame, plan, true, -1));
  EXPECT_TRUE(handler.logs().empty());

  EXPECT_FALSE(feed(intake, Bytes{0, 0, 1}, frame, plan));
  EXPECT_TRUE(logged("Frame too small: "));
  EXPECT_TRUE(logged("3"));
}

TEST_F(IntakeTest, OutOfBandSeiIsCutToTheSlice) {
  VideoFrameIntake intake(*env, VideoCodec::kH264, false);
  Bytes idr = {0x65, 0x88, 0x84, 0x21};
  // The five SEI bytes before the start code are cut off, leaving an eight-byte frame.
  Bytes unit = Bytes{0x06, 0x05, 0x10, 0xaa, 0xbb} + kStart + idr;
  ASSERT_TRUE(feed(intake, unit, frame, plan, false));
  EXPECT_EQ(frame, kStart + idr);
  EXPECT_FALSE(plan.singleUnit) << "a unit not in band may hold several";
  // Without a slice start code the unit stays whole.
  Bytes sei = {0x06, 0x05, 0x10, 0xaa, 0xbb, 0xcc};
  ASSERT_TRUE(feed(intake, sei, frame, plan, false));
  EXPECT_EQ(frame, kStart + sei);
  // Out-of-band parameter sets are dropped.
  EXPECT_FALSE(feed(intake, Bytes{0x67, 1, 2, 3}, frame, plan, false));
  EXPECT_EQ(intake.pendingLength(), 0u);
}
