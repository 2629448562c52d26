// The H.264 source fed with x264's pictures cut into the packets a camera
// sends, some of them lost on the way, one of them larger than the sink's
// buffer, or sent twice under two numberings: which units come out, with
// which bytes, and which of them are marked damaged for the decoder.
#include <gtest/gtest.h>

#include <set>

#include "peers/MediaFixtures.h"
#include "transport/session/H264Packets.h"
#include "transport/session/SessionTestSupport.h"

using namespace h264packets;
using kestrova::peers::MediaKind;
using kestrova::peers::mediaFixture;

namespace {

constexpr size_t kFragment = 300;  // FU-A payload: the key picture's slices take several
constexpr uint32_t kSsrc = 0x1234ABCD;

struct Stream {
  std::vector<Bytes> units;
  std::vector<Packet> packets;
};

// The first pictures of the four-slice clip (a key picture and what follows).
Stream multiSlice(size_t pictureCount) {
  std::vector<std::vector<Bytes>> pics = pictures(nalUnits(readFile(mediaFixture(MediaKind::H264MultiSlice))));
  if (pics.size() > pictureCount) pics.resize(pictureCount);
  Stream s;
  for (auto const& p : pics) s.units.insert(s.units.end(), p.begin(), p.end());
  s.packets = packetize(pics, kFragment);
  return s;
}

// Index of the packet that carries fragment `fragment` of unit `unit`
// (-1: its last fragment).
size_t packetOf(Stream const& s, size_t unit, int fragment) {
  size_t found = s.packets.size();
  for (size_t i = 0; i < s.packets.size(); ++i) {
    if (s.packets[i].unit != unit) continue;
    if (s.packets[i].fragment == fragment || (fragment == -1 && s.packets[i].lastFragment)) return i;
    found = i;
  }
  return found;
}

// The n-th slice of the first picture.
size_t keySlice(Stream const& s, int n) {
  for (size_t u = 0; u < s.units.size(); ++u)
    if (isSlice(s.units[u]) && n-- == 0) return u;
  return s.units.size();
}

struct Receiver {
  ReceivingSession session;
  explicit Receiver(unsigned bufferSize = 1000000)
      : session(oneMediaSdp("video", 96, "H264/90000"), bufferSize) {
    if (!session.ready()) return;
    // The sender's packets come in order: a gap is loss as soon as the next packet is there.
    session.subsession->rtpSource()->setPacketReorderingThresholdTime(0);
  }
  RTPSource& source() { return *session.subsession->rtpSource(); }
  // Sends the packets (those not in `lost`) numbered from `firstSeq` under
  // `ssrc`, letting the source read them as they go.
  void send(std::vector<Packet> const& packets, std::set<size_t> const& lost = {}, uint16_t firstSeq = 1000,
            uint32_t ssrc = kSsrc) {
    for (size_t i = 0; i < packets.size(); ++i) {
      if (lost.count(i) != 0) continue;
      Packet const& p = packets[i];
      session.send(makeRTPPacket(uint16_t(firstSeq + i), p.timestamp, ssrc, p.payload, 96, p.marker));
      if (i % 50 == 49) session.drain();
    }
  }
  // An access unit delimiter after everything, at a later time: once it is
  // out, all that was sent before it is out too.
  bool finish(uint16_t seq, uint32_t timestamp, uint32_t ssrc = kSsrc) {
    session.send(makeRTPPacket(seq, timestamp, ssrc, {0x09, 0x10}, 96, true));
    return session.loop.runUntil([&] {
      return !session.collector->frames.empty() && session.collector->frames.back().data == Bytes{0x09, 0x10};
    });
  }
  std::vector<CollectedFrame> frames() {
    std::vector<CollectedFrame> out = session.collector->frames;
    if (!out.empty()) out.pop_back();  // the delimiter
    return out;
  }
};

Bytes head(Bytes const& unit, size_t bytes) { return Bytes(unit.begin(), unit.begin() + long(bytes)); }

}  // namespace

TEST(H264Concealment, UnitsThatLostAFragmentGoOnMarkedDamaged) {
  Stream s = multiSlice(3);
  size_t slice = keySlice(s, 1);
  size_t lastSlice = keySlice(s, 3);
  ASSERT_LT(lastSlice, s.units.size());
  size_t fragments = s.units[slice].size() / kFragment;
  ASSERT_GE(fragments, 3u) << "the key picture's slices are too small to be cut in three";
  Bytes const& u = s.units[slice];
  size_t lastFragmentOf = (u.size() - 2) / kFragment;  // index of its last fragment

  struct Case {
    char const* name;
    std::set<size_t> lost;
    size_t unit;        // the unit that comes out damaged (none: s.units.size())
    Bytes comesOut;     // its bytes; empty: the unit is gone
    bool marker;        // the marker of that frame
    unsigned damagedPictures;
  };
  std::vector<Case> const cases = {
      {"nothing lost", {}, s.units.size(), {}, false, 0},
      // What follows a gap inside a unit cannot be decoded: the unit ends
      // before it, yet still at its own last fragment.
      {"a middle fragment lost", {packetOf(s, slice, 1)}, slice, head(u, 1 + kFragment), false, 1},
      {"two middle fragments lost", {packetOf(s, slice, 1), packetOf(s, slice, 2)}, slice, head(u, 1 + kFragment),
       false, 1},
      // Without the slice header the rest cannot be decoded (and read as
      // one it would mislead the decoder): the unit is gone, yet counted.
      {"the first fragment lost", {packetOf(s, slice, 0)}, slice, {}, false, 1},
      {"the last fragment lost: the unit ends where the next begins", {packetOf(s, slice, -1)}, slice,
       head(u, 1 + lastFragmentOf * kFragment), false, 1},
      {"the picture's last fragment lost: the new time stamp ends it, with the marker",
       {packetOf(s, lastSlice, -1)}, lastSlice,
       head(s.units[lastSlice], 1 + ((s.units[lastSlice].size() - 2) / kFragment) * kFragment), true, 1},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    Receiver r;
    ASSERT_TRUE(r.session.ready());
    r.send(s.packets, c.lost);
    ASSERT_TRUE(r.finish(uint16_t(1000 + s.packets.size()), 900000));
    std::vector<CollectedFrame> frames = r.frames();
    std::vector<Bytes> expected;
    size_t damagedAt = s.units.size();
    for (size_t i = 0; i < s.units.size(); ++i) {
      if (i != c.unit) {
        expected.push_back(s.units[i]);
      } else if (!c.comesOut.empty()) {
        damagedAt = expected.size();
        expected.push_back(c.comesOut);
      }
    }
    ASSERT_EQ(frames.size(), expected.size());
    for (size_t i = 0; i < frames.size(); ++i) {
      SCOPED_TRACE("frame " + std::to_string(i));
      EXPECT_EQ(frames[i].data, expected[i]);
      EXPECT_EQ(frames[i].damaged, i == damagedAt);
      if (i == damagedAt) EXPECT_EQ(frames[i].marker, c.marker);
    }
    EXPECT_EQ(r.source().packetsLost(), c.lost.size());
    EXPECT_EQ(r.source().damagedPictures(), c.damagedPictures);
  }
}

// Every fragment of a slice lost: the slice is gone, the picture's other
// units come whole and nothing is marked; the loss is still counted.
TEST(H264Concealment, AWholeLostSliceLeavesTheOtherUnitsWhole) {
  Stream s = multiSlice(2);
  size_t slice = keySlice(s, 2);
  std::set<size_t> lost;
  for (size_t i = 0; i < s.packets.size(); ++i)
    if (s.packets[i].unit == slice) lost.insert(i);
  Receiver r;
  ASSERT_TRUE(r.session.ready());
  r.send(s.packets, lost);
  ASSERT_TRUE(r.finish(uint16_t(1000 + s.packets.size()), 900000));
  std::vector<Bytes> expected;
  for (size_t i = 0; i < s.units.size(); ++i)
    if (i != slice) expected.push_back(s.units[i]);
  std::vector<Bytes> got;
  for (auto const& f : r.frames()) {
    got.push_back(f.data);
    EXPECT_FALSE(f.damaged);
  }
  EXPECT_EQ(got, expected);
  EXPECT_EQ(r.source().packetsLost(), lost.size());
}

// A key frame larger than the sink's buffer grows the buffer and comes
// whole; past what the sink lets it grow to, it is cut, and the count tells
// every byte that was dropped.
TEST(H264Concealment, AKeyFrameLargerThanTheBufferComesWholeUpToTheCap) {
  std::vector<std::vector<Bytes>> pics = pictures(nalUnits(readFile(mediaFixture(MediaKind::H264LargeKeyFrame))));
  ASSERT_FALSE(pics.empty());
  std::vector<Packet> packets = packetize(pics, 1400);
  std::vector<Bytes> units = pics[0];
  Bytes const& key = units.back();
  ASSERT_EQ(nalType(key), 5);
  ASSERT_GT(key.size(), 2000000u);

  struct Case {
    char const* name;
    unsigned growUpTo;
    unsigned truncated;
  } const cases[] = {
      {"grows to hold it", 8u << 20, 0},
      {"grows to its cap and is cut there", 1500000, unsigned(key.size() - 1500000)},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    Receiver r(1000000);
    ASSERT_TRUE(r.session.ready());
    r.session.collector->growUpTo = c.growUpTo;
    r.send(packets);
    ASSERT_TRUE(r.finish(uint16_t(1000 + packets.size()), 900000));
    std::vector<CollectedFrame> frames = r.frames();
    ASSERT_EQ(frames.size(), units.size());
    CollectedFrame const& got = frames.back();
    EXPECT_EQ(got.numTruncatedBytes, c.truncated);
    EXPECT_EQ(got.damaged, c.truncated > 0);
    EXPECT_TRUE(got.marker);
    ASSERT_EQ(got.data.size(), key.size() - c.truncated);
    EXPECT_TRUE(std::equal(got.data.begin(), got.data.end(), key.begin()));
    EXPECT_EQ(r.source().packetsLost(), 0u);
  }
}

// A relay sends the stream twice on one channel, under a second SSRC
// whose numbers lie 30,000 away, packet by packet in turn: the pictures of
// one of them come out, whole, once.
TEST(H264Concealment, TwoNumberingsOnOneChannelGiveThePicturesOfOne) {
  Stream s = multiSlice(6);
  Receiver r;
  ASSERT_TRUE(r.session.ready());
  for (size_t i = 0; i < s.packets.size(); ++i) {
    Packet const& p = s.packets[i];
    r.session.send(makeRTPPacket(uint16_t(1000 + i), p.timestamp, kSsrc, p.payload, 96, p.marker));
    r.session.send(makeRTPPacket(uint16_t(31000 + i), p.timestamp + 77777, 0x5555AAAA, p.payload, 96, p.marker));
    if (i % 25 == 24) r.session.drain();
  }
  ASSERT_TRUE(r.finish(uint16_t(1000 + s.packets.size()), 900000));
  std::vector<Bytes> got;
  for (auto const& f : r.frames()) {
    got.push_back(f.data);
    EXPECT_FALSE(f.damaged);
  }
  EXPECT_EQ(got, s.units);
  EXPECT_EQ(r.source().packetsLost(), 0u);
  EXPECT_NE(r.session.loop.env->log.find("RTP packets of another sender (SSRC 0x5555AAAA) are dropped"),
            std::string::npos);
}
