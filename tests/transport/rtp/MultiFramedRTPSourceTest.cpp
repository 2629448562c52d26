/*
 * Sends hand-built RTP packets over loopback UDP to a multi-framed source and compares the frames,
 * counters and log lines that come out. The fixture's peer writes to the source's socket, the
 * event loop reads it, and the collector gathers finished frames. Nothing arrives unless the loop
 * runs, so tests alternate sending with waiting, and makeSource() must come before the first
 * send(). A small codec subclass adds fragment flags, and a packet subclass packs several frames
 * into one payload.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <memory>

#include "transport/framework/Groupsock.h"
#include "transport/rtp/BufferedPacket.h"
#include "transport/rtp/BufferedPacketFactory.h"
#include "transport/rtp/MultiFramedRTPSource.h"
#include "transport/rtp/TransportTestSupport.h"

namespace {

// Payload header of one byte: 0x80 begins a frame, 0x40 completes it,
// 0xFF is a header the codec rejects.
class FragmentingSource : public MultiFramedRTPSource {
public:
  FragmentingSource(UsageEnvironment& env, Groupsock* gs, bool withHeader,
                    BufferedPacketFactory* factory = nullptr, unsigned frequency = 90000)
      : MultiFramedRTPSource(env, gs, 96, frequency, factory), fWithHeader(withHeader) {}

protected:
  // The flags belong to the source, not the packet, so both are set anew for each accepted header;
  // otherwise a fragment would inherit those of the packet before. 0xC0 sets both and makes a
  // whole frame, 0x00 is a middle fragment. The 0xFF test comes first because that byte has both
  // bits set too, and the size test guards the read of byte 0. The size of 1 strips the header:
  // 0x80, 'a', 'b' yields 'a', 'b'.
  bool processSpecialHeader(BufferedPacket* packet, unsigned& resultSpecialHeaderSize) override {
    if (!fWithHeader) return MultiFramedRTPSource::processSpecialHeader(packet, resultSpecialHeaderSize);
    if (packet->dataSize() < 1 || packet->data()[0] == 0xFF) return false;
    fCurrentPacketBeginsFrame = (packet->data()[0] & 0x80) != 0;
    fCurrentPacketCompletesFrame = (packet->data()[0] & 0x40) != 0;
    resultSpecialHeaderSize = 1;
    return true;
  }

private:
  bool fWithHeader;
};

// Frames inside a packet, each behind a one-byte length; 10 ms apiece.
class LengthPrefixedPacket : public BufferedPacket {
public:
  // Moves framePtr past the length byte and reports the length unchecked, leaving the caller to
  // clip it. For 9, 'd' it reports 9 bytes starting at 'd', where only one is left.
  void getNextEnclosedFrameParameters(unsigned char*& framePtr, unsigned dataSize, unsigned& frameSize,
                                      unsigned& frameDurationInMicroseconds) override {
    frameSize = framePtr[0];  // may claim more than there is
    ++framePtr;
    (void)dataSize;
    frameDurationInMicroseconds = 10000;
  }
};

class LengthPrefixedFactory : public BufferedPacketFactory {
public:
  BufferedPacket* createNewPacket(MultiFramedRTPSource*) override { return new LengthPrefixedPacket; }
};

class MultiFramedRTPSourceTest : public ::testing::Test {
protected:
  // The collector starts at once, so a test may send right after this. If the socket check fails,
  // source stays null, which TearDown() allows for.
  void makeSource(bool withHeader, BufferedPacketFactory* factory = nullptr, unsigned bufferSize = 10000,
                  unsigned frequency = 90000) {
    struct in_addr addr;
    addr.s_addr = htonl(INADDR_LOOPBACK);
    gs = std::make_unique<Groupsock>(*loop.env, addr, Port(0), 255);
    ASSERT_GE(gs->socketNum(), 0);
    source = new FragmentingSource(*loop.env, gs.get(), withHeader, factory, frequency);
    collector = std::make_unique<FrameCollector>(source, bufferSize);
    collector->start();
  }
  // The source holds a plain pointer to the Groupsock, so it is closed here, before the fixture's
  // members are destroyed.
  void TearDown() override {
    if (source != nullptr) Medium::close(source);
  }
  void send(uint16_t seq, std::vector<uint8_t> const& payload, uint32_t ts = 0, unsigned char pt = 96) {
    peer.sendTo(gs->port().hostOrderNum(), makeRTPPacket(seq, ts, 0x1234, payload, pt));
  }
  // Runs the loop until what was sent has been read, then ms longer: a
  // packet waiting for one before it has then waited at least that long
  // when the next read looks at it.
  void readAllThenRun(int ms) {
    loop.runUntilDrained({gs->socketNum()}, [this] { return collector->frames.size(); });
    loop.runFor(ms);
  }
  // True also when more than n frames came, so tests compare the whole list afterwards to catch
  // extras.
  bool waitFrames(size_t n, int timeoutMs = 30000) {
    return loop.runUntil([&] { return collector->frames.size() >= n; }, timeoutMs);
  }
  std::vector<std::vector<uint8_t>> frameData() const {
    std::vector<std::vector<uint8_t>> out;
    for (auto const& f : collector->frames) out.push_back(f.data);
    return out;
  }

  // Declared first and so destroyed last: the Groupsock refers to this loop's environment.
  TestLoop loop;
  UdpPeer peer;
  std::unique_ptr<Groupsock> gs;
  FragmentingSource* source = nullptr;
  std::unique_ptr<FrameCollector> collector;
};

using Frames = std::vector<std::vector<uint8_t>>;

TEST_F(MultiFramedRTPSourceTest, ReorderedPacketsWithinTheWaitComeOutInOrder) {
  makeSource(false);
  send(10, {10});
  send(12, {12});
  send(11, {11});
  ASSERT_TRUE(waitFrames(3));
  EXPECT_EQ(frameData(), (Frames{{10}, {11}, {12}}));
  EXPECT_EQ(loop.env->log.find("Packet loss"), std::string::npos);
  RTPReceptionStats* stats = source->receptionStatsDB().lookup(0x1234);
  ASSERT_NE(stats, nullptr);
  EXPECT_EQ(stats->totNumPacketsReceived(), 3u);
  EXPECT_EQ(source->lastReceivedSSRC(), 0x1234u);
}

TEST_F(MultiFramedRTPSourceTest, MissingPacketIsDeclaredLostAfterTheWait) {
  makeSource(false);
  source->setPacketReorderingThresholdTime(20000);
  send(10, {10});
  send(12, {12});
  ASSERT_TRUE(waitFrames(1));
  readAllThenRun(60);
  // Nothing re-checks the waiting head until the next read.
  send(13, {13});
  ASSERT_TRUE(waitFrames(3));
  EXPECT_EQ(frameData(), (Frames{{10}, {12}, {13}}));
  EXPECT_NE(loop.env->log.find("Packet loss detected. Expected: 11, but got: 12\n"), std::string::npos);
}

TEST_F(MultiFramedRTPSourceTest, LateDuplicateAndRenumberedPackets) {
  makeSource(false);
  source->setPacketReorderingThresholdTime(20000);
  send(300, {1});
  ASSERT_TRUE(waitFrames(1));
  send(250, {2});  // 50 behind: late, refused
  send(301, {3});
  ASSERT_TRUE(waitFrames(2));
  send(303, {4});
  send(303, {5});  // duplicate of a waiting packet
  // 302 never comes, so 303 waits longer than the 20 ms allowed, and the read of 304 then releases
  // it. The first copy of 303 is the one kept: 4 comes out, 5 does not.
  readAllThenRun(50);
  send(304, {9});
  ASSERT_TRUE(waitFrames(4));
  send(10, {6});  // far behind: kept aside until the packet after it comes
  loop.runFor(50);
  EXPECT_EQ(collector->frames.size(), 4u);
  // 11 follows directly on 10, which confirms the new numbering. The packet kept aside is then
  // delivered as well, so 6 comes out before 8.
  send(11, {8});  // the numbering restarts at 10
  ASSERT_TRUE(waitFrames(6));
  EXPECT_EQ(frameData(), (Frames{{1}, {3}, {4}, {9}, {6}, {8}}));
  EXPECT_NE(loop.env->log.find("Packet reordering restarted at 10"), std::string::npos);
}

TEST_F(MultiFramedRTPSourceTest, MalformedAndForeignPacketsAreDropped) {
  makeSource(false);
  // The last payload byte is the padding count: 200, with only 3 bytes of payload.
  std::vector<uint8_t> padded = makeRTPPacket(2, 0, 0x1234, {1, 2, 200});
  padded[0] |= 0x20;  // padding longer than the packet
  std::vector<uint8_t> csrcs = makeRTPPacket(3, 0, 0x1234, {1, 2});
  csrcs[0] |= 0x03;  // three CSRCs, not there
  // The last two bytes give the extension length in 32-bit words: 9 words are 36 bytes, and none
  // follow.
  std::vector<uint8_t> extension = makeRTPPacket(4, 0, 0x1234, {0, 0, 0, 9});
  extension[0] |= 0x10;  // nine extension words, not there
  std::vector<uint8_t> version1 = makeRTPPacket(5, 0, 0x1234, {1});
  version1[0] = 0x40;
  std::vector<uint8_t> tooShort = makeRTPPacket(6, 0, 0x1234, {});
  tooShort.pop_back();
  for (auto const& p : {padded, csrcs, extension, version1, tooShort}) peer.sendTo(gs->port().hostOrderNum(), p);
  send(7, {0xAA}, 0, 97);  // a payload type not ours
  // The count of 2 includes its own byte, so the last two bytes go and 0xBB remains.
  std::vector<uint8_t> goodPadded = makeRTPPacket(8, 0, 0x1234, {0xBB, 0, 2});
  goodPadded[0] |= 0x20;
  peer.sendTo(gs->port().hostOrderNum(), goodPadded);
  // The good packet was sent last, so once its frame is out the ones before it have been read.
  ASSERT_TRUE(waitFrames(1));
  EXPECT_EQ(frameData(), (Frames{{0xBB}}));
  // The five malformed packets count as bad; the one with payload type 97 is dropped without being
  // counted.
  EXPECT_EQ(source->numBadPacketsDropped(), 5u);
}

TEST_F(MultiFramedRTPSourceTest, FramesLargerThanTheSinkBufferAreTruncated) {
  makeSource(false, nullptr, 4);
  send(1, {1, 2, 3, 4, 5, 6});
  ASSERT_TRUE(waitFrames(1));
  EXPECT_EQ(collector->frames[0].data, (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(collector->frames[0].numTruncatedBytes, 2u);
  EXPECT_NE(loop.env->log.find("MultiFramedRTPSource::doGetNextFrame1(): The total received frame size exceeds "
                               "the client's buffer size (4).  2 bytes of trailing data will be dropped!\n"),
            std::string::npos);
}

TEST_F(MultiFramedRTPSourceTest, FragmentsAreAssembledIntoOneFrame) {
  makeSource(true);
  send(1, {0x80, 'a', 'b'});
  send(2, {0x00, 'c'});
  send(3, {0x40, 'd'});
  send(4, {0xC0, 'x'});
  ASSERT_TRUE(waitFrames(2));
  EXPECT_EQ(frameData(), (Frames{{'a', 'b', 'c', 'd'}, {'x'}}));
}

TEST_F(MultiFramedRTPSourceTest, LostMiddleFragmentDiscardsTheRestOfItsFrame) {
  makeSource(true);
  source->setPacketReorderingThresholdTime(10000);
  send(1, {0x80, 'a'});
  readAllThenRun(30);
  send(3, {0x40, 'c'});  // 2 is lost
  readAllThenRun(30);
  // This read finds 3 waiting beyond its 10 ms and gives up on 2. 'a' is then forgotten and 'c'
  // skipped, although 3 carries the completing flag, since output resumes only at a packet that
  // begins a frame.
  send(4, {0x80, 'n'});
  send(5, {0x40, 'm'});
  ASSERT_TRUE(waitFrames(1));
  EXPECT_EQ(frameData(), (Frames{{'n', 'm'}}));
  EXPECT_NE(loop.env->log.find("We didn't get all of the previous frame. Forget any data that we used from it.\n"),
            std::string::npos);
}

TEST_F(MultiFramedRTPSourceTest, RestOfATruncatedFrameIsNotDeliveredAsAFrame) {
  makeSource(true, nullptr, 3);
  send(1, {0x80, 'a', 'b'});
  send(2, {0x00, 'c', 'd'});  // overflows the 3-byte buffer
  send(3, {0x40, 'e'});
  send(4, {0xC0, 'x'});
  // The frame ends at packet 3, not where the buffer fills. If it ended early, 'e' would come out
  // as a frame of its own before 'x'.
  ASSERT_TRUE(waitFrames(2));
  EXPECT_EQ(frameData(), (Frames{{'a', 'b', 'c'}, {'x'}}));
  // What was really dropped: 'd' and the whole last fragment.
  EXPECT_EQ(collector->frames[0].numTruncatedBytes, 2u);
  EXPECT_TRUE(collector->frames[0].damaged);
  EXPECT_NE(loop.env->log.find(" 2 bytes of trailing data will be dropped!\n"), std::string::npos) << loop.env->log;
}

TEST_F(MultiFramedRTPSourceTest, RejectedPayloadHeaderDropsOnlyThatPacket) {
  makeSource(true);
  send(1, {0xFF, 'z'});
  send(2, {0xC0, 'y'});
  ASSERT_TRUE(waitFrames(1));
  EXPECT_EQ(frameData(), (Frames{{'y'}}));
  EXPECT_EQ(source->numBadPacketsDropped(), 1u);
  EXPECT_NE(loop.env->log.find("Something's wrong with the header; reject the packet\n"), std::string::npos);
}

// A peer that sends nothing but bad payload headers gets one line into the
// environment's log, not one per packet, and nothing on standard error.
TEST_F(MultiFramedRTPSourceTest, FloodOfRejectedHeadersIsToldOnce) {
  makeSource(true);
  testing::internal::CaptureStderr();
  for (uint16_t seq = 1; seq <= 300; ++seq) {
    send(seq, {0xFF, 'z'});
    // Reading every 50 packets keeps the socket's buffer from filling; a datagram lost there would
    // bring the count below 300.
    if (seq % 50 == 0) loop.runFor(5);
  }
  send(301, {0xC0, 'y'});
  bool got = waitFrames(1);
  // Fetched before the assertion on got, which may return and would leave standard error captured.
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(got);
  EXPECT_EQ(source->numBadPacketsDropped(), 300u);
  EXPECT_EQ(err.find("Something's wrong"), std::string::npos) << err.substr(0, 200);
  size_t lines = 0;
  for (size_t at = loop.env->log.find("Something's wrong"); at != std::string::npos;
       at = loop.env->log.find("Something's wrong", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << loop.env->log.substr(0, 400);
}

TEST_F(MultiFramedRTPSourceTest, SeveralFramesInOnePacketAdvanceThePresentationTime) {
  makeSource(false, new LengthPrefixedFactory);
  // Length 2 takes 'a', 'b', length 1 takes 'c', and length 9 is clipped to the single byte left,
  // 'd'.
  send(1, {2, 'a', 'b', 1, 'c', 9, 'd'}, 9000);  // the last claims 9 bytes but has 1
  ASSERT_TRUE(waitFrames(3));
  EXPECT_EQ(frameData(), (Frames{{'a', 'b'}, {'c'}, {'d'}}));
  auto const& t0 = collector->frames[0].presentationTime;
  auto const& t1 = collector->frames[1].presentationTime;
  // Seconds are included because the pair may straddle a second: from 5.995 to 6.005 this is
  // 1000000 - 990000 = 10000.
  long deltaUs = (t1.tv_sec - t0.tv_sec) * 1000000 + (t1.tv_usec - t0.tv_usec);
  EXPECT_EQ(deltaUs, 10000);
}

TEST_F(MultiFramedRTPSourceTest, UnknownClockStillDeliversWithArrivalTimes) {
  // A frequency of 0 gives no way to turn RTP timestamps into time, so the step back from 123456
  // to 999 must not matter.
  makeSource(false, nullptr, 10000, 0);
  struct timeval before;
  gettimeofday(&before, nullptr);
  send(1, {1}, 123456);
  send(2, {2}, 999);
  ASSERT_TRUE(waitFrames(2));
  EXPECT_GE(collector->frames[1].presentationTime.tv_sec, before.tv_sec);
  EXPECT_FALSE(source->hasBeenSynchronizedUsingRTCP());
}

TEST_F(MultiFramedRTPSourceTest, StoppingAndRestartingReadsAgain) {
  makeSource(false);
  send(1, {1});
  ASSERT_TRUE(waitFrames(1));
  collector->keepGoing = false;
  // The read already asked for is still outstanding and takes this frame; clearing keepGoing only
  // prevents the next request.
  send(2, {2});
  ASSERT_TRUE(waitFrames(2));
  source->stopGettingFrames();
  collector->keepGoing = true;
  collector->start();
  // No later packet follows to end a wait for 3, so this frame comes out only if stopping made the
  // source forget the number it expected.
  send(500, {3});
  ASSERT_TRUE(waitFrames(3));
  EXPECT_EQ(collector->frames.back().data, (std::vector<uint8_t>{3}));
}

TEST(RTPSourceLookupTest, LookupByNameTellsRTPSourcesApart) {
  TestLoop loop;
  // No socket is needed, as this test reads no packets.
  FragmentingSource* source = new FragmentingSource(*loop.env, nullptr, false);
  RTPSource* found = nullptr;
  EXPECT_TRUE(RTPSource::lookupByName(*loop.env, source->name(), found));
  EXPECT_EQ(found, source);
  EXPECT_TRUE(source->isRTPSource());
  EXPECT_FALSE(RTPSource::lookupByName(*loop.env, "nothing", found));
  Medium::close(source);
}

}  // namespace
