// Where access units end as RTP hands H.264 units over one by one: at the
// marker once the stream has shown that its markers end pictures (no wait
// for the next picture), else where the next picture begins.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "impl/consumer/AccessUnitAssembler.h"
#include "impl/frame/MediaFrame.h"

using namespace kestrova::media;

namespace {

// A frame as the intake makes it: 00 00 00 01 and one unit. Slices carry
// first_mb_in_slice 0 (the bit 1) when `first`.
CPMediaFrame unit(uint8_t header, bool first, long second) {
  std::vector<uint8_t> bytes = {0, 0, 0, 1, header, static_cast<uint8_t>(first ? 0x88 : 0x20), 0x11, 0x22};
  MediaFrame* f = new MediaFrame(nullptr);
  f->assign(bytes.data(), bytes.size());
  f->time = {static_cast<time_t>(second), 0};
  return CPMediaFrame(f);
}

struct Sent {
  uint8_t header;
  bool first;
  bool marked;
};

// Feeds pictures of `slices` slices (the first an IDR with its sets) and
// returns, per frame, how many units it completed.
std::vector<size_t> feed(AccessUnitAssembler& a, int pictures, int slices, bool markEvery,
                         std::vector<AccessUnitAssembler::Parts>& units) {
  std::vector<size_t> completed;
  for (int p = 0; p < pictures; ++p) {
    std::vector<Sent> sent;
    if (p == 0) sent = {{0x67, false, false}, {0x68, false, false}};
    for (int s = 0; s < slices; ++s) sent.push_back({static_cast<uint8_t>(p == 0 ? 0x65 : 0x41), s == 0, markEvery || s + 1 == slices});
    for (const Sent& s : sent) {
      std::vector<AccessUnitAssembler::Parts> done;
      a.add(unit(s.header, s.first, 100 + p), s.marked, done);
      completed.push_back(done.size());
      for (auto& d : done) units.push_back(d);
    }
  }
  return completed;
}

}  // namespace

TEST(AccessUnitAssembler, AnHonestMarkerEndsEachPictureAtItsLastSlice) {
  AccessUnitAssembler a(VideoCodec::kH264);
  std::vector<AccessUnitAssembler::Parts> units;
  std::vector<size_t> completed = feed(a, 4, 3, false, units);
  // The first picture waits for the second to begin; from then on each
  // picture is complete with its marked last slice.
  const std::vector<size_t> expected = {0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 1, 0, 0, 1};
  EXPECT_EQ(completed, expected);
  EXPECT_TRUE(a.markerTrusted());
  ASSERT_EQ(units.size(), 4u);
  EXPECT_EQ(units[0].size(), 5u);  // SPS, PPS and three slices
  for (size_t i = 1; i < units.size(); ++i) EXPECT_EQ(units[i].size(), 3u);
  EXPECT_TRUE(a.empty());
}

TEST(AccessUnitAssembler, MarkersOnEverySliceEndNothingButPicturesStillEndWhereTheNextBegins) {
  AccessUnitAssembler a(VideoCodec::kH264);
  std::vector<AccessUnitAssembler::Parts> units;
  feed(a, 4, 3, true, units);
  EXPECT_FALSE(a.markerTrusted());
  ASSERT_EQ(units.size(), 3u);  // the fourth waits for a fifth
  EXPECT_EQ(units[0].size(), 5u);
  EXPECT_EQ(units[1].size(), 3u);
  EXPECT_EQ(units[2].size(), 3u);
  EXPECT_EQ(a.take().size(), 3u);
}

TEST(AccessUnitAssembler, ASenderThatStartsMarkingEverySliceLosesTheTrust) {
  AccessUnitAssembler a(VideoCodec::kH264);
  std::vector<AccessUnitAssembler::Parts> units;
  feed(a, 3, 2, false, units);
  ASSERT_TRUE(a.markerTrusted());
  ASSERT_EQ(units.size(), 3u);
  // Picture at 200: its first slice marked, handed on at once; the second
  // slice shows the marker lied, and pictures then end where the next begins.
  std::vector<AccessUnitAssembler::Parts> done;
  a.add(unit(0x41, true, 200), true, done);
  EXPECT_EQ(done.size(), 1u);
  a.add(unit(0x41, false, 200), true, done);
  EXPECT_FALSE(a.markerTrusted());
  EXPECT_EQ(done.size(), 1u);
  a.add(unit(0x41, true, 201), true, done);
  a.add(unit(0x41, false, 201), true, done);
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[1].size(), 1u);  // the rest of 200
  a.add(unit(0x41, true, 202), true, done);
  ASSERT_EQ(done.size(), 3u);
  EXPECT_EQ(done[2].size(), 2u);  // 201 whole
}
