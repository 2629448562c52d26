// The plain parts of file playback, without a player: URL parsing, cutting
// length-prefixed units, the key-frame search and the walk over chunks.
#include <gtest/gtest.h>

#include <ctime>
#include <deque>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "FileArchiveFixture.h"
#include "impl/producer/ArchiveWalk.h"
#include "impl/producer/FileUrl.h"
#include "impl/producer/KeyFrameSearch.h"
#include "impl/producer/LengthPrefixedUnits.h"

using namespace kestrova::media;
namespace t = kestrova::media::test;

namespace {

TEST(FileUrlTest, ParsesFileAndArchiveUrls) {
  FileUrl file = FileUrl::parse("file:///tmp/x.mov");
  EXPECT_EQ(file.path, "/tmp/x.mov");
  EXPECT_EQ(file.root, "");

  FileUrl archive = FileUrl::parse("file:///data?objid=7&s_time=1706709575&e_time=1706709635&s_time=5");
  EXPECT_EQ(archive.root, "/data");
  EXPECT_EQ(archive.objectId, "7");
  EXPECT_EQ(archive.startTime, 1706709575) << "the first occurrence wins";
  EXPECT_EQ(archive.endTime, 1706709635);
  EXPECT_FALSE(archive.backward);

  EXPECT_TRUE(FileUrl::parse("file:///data?objid=7&s_time=30&direction=0").backward);
  EXPECT_FALSE(FileUrl::parse("file:///data?objid=7&s_time=30&direction=1").backward);

  FileUrl bare = FileUrl::parse("file:///data?objid&s_time=x");
  EXPECT_EQ(bare.query.at("objid"), "");
  EXPECT_EQ(bare.objectId, "");
  EXPECT_EQ(bare.startTime, 0);

  FileUrl twice = FileUrl::parse("file:///data?objid=7?s_time=30");
  EXPECT_EQ(twice.path, "");
  EXPECT_EQ(twice.root, "");

  struct IdCase {
    const char* id;
    bool valid;
  };
  const IdCase ids[] = {{"7", true}, {"cam-12", true}, {".", false}, {"..", false},
                        {"../7", false}, {"a/b", false}, {"a\\b", false}, {"", false}};
  for (const IdCase& c : ids) EXPECT_EQ(FileUrl::validObjectId(c.id), c.valid) << c.id;
}

TEST(LengthPrefixedUnitsTest, FindsTheFrameAfterParameterSetsAndSei) {
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    bool hevc;
    size_t start;
  };
  const size_t none = LengthPrefixedUnits::kNotFound;
  const Case cases[] = {
      {"slice first", {0, 0, 0, 2, 0x65, 0x88}, false, 4},
      {"sps, pps, sei, then slice",
       {0, 0, 0, 2, 0x67, 1, 0, 0, 0, 1, 0x68, 0, 0, 0, 1, 0x06, 0, 0, 0, 2, 0x65, 0x88}, false, 20},
      {"only parameter sets", {0, 0, 0, 2, 0x67, 1, 0, 0, 0, 1, 0x68}, false, none},
      {"length past the packet", {0, 0, 0, 0x40, 0x67, 1, 0, 0, 0, 2, 0x65, 0x88}, false, none},
      {"hevc vps, sps, pps, sei prefix, then slice",
       {0, 0, 0, 2, 0x40, 1, 0, 0, 0, 2, 0x42, 1, 0, 0, 0, 2, 0x44, 1, 0, 0, 0, 2, 0x4e, 1, 0, 0, 0, 2, 0x26, 1},
       true, 28},
      {"hevc only parameter sets", {0, 0, 0, 2, 0x40, 1}, true, none},
      {"too short", {0, 0, 0, 1}, false, none},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LengthPrefixedUnits::frameStart(c.packet.data(), c.packet.size(), c.hevc), c.start) << c.name;
  }
}

// A file's packets in file order, seeking as a demuxer does: to the last
// packet of the stream at or before a time, any frame. Counts its seeks.
class FakeReader : public PacketReader {
public:
  explicit FakeReader(std::vector<PacketInfo> packets) : packets_(std::move(packets)) {}
  bool seek(int64_t pts) override {
    ++seeks;
    int found = -1;
    for (size_t i = 0; i < packets_.size(); ++i) {
      if (packets_[i].stream == 0 && packets_[i].pts <= pts) found = static_cast<int>(i);
    }
    if (found < 0) return false;
    // The other streams' packets of about the same time come first.
    while (found > 0 && packets_[found - 1].stream != 0) --found;
    next_ = static_cast<size_t>(found);
    return true;
  }
  bool read(PacketInfo& packet) override {
    if (next_ >= packets_.size()) return false;
    packet = packets_[next_++];
    return true;
  }
  int seeks = 0;

private:
  std::vector<PacketInfo> packets_;
  size_t next_ = 0;
};

// Video (stream 0) every 100 units from 1000, key every 10th frame, with
// three audio packets (stream 1) before each video packet.
std::vector<PacketInfo> interleaved(int frames) {
  std::vector<PacketInfo> packets;
  for (int i = 0; i < frames; ++i) {
    for (int a = 0; a < 3; ++a) packets.push_back({1, 1000 + i * 100 - 30 + a * 10, true});
    packets.push_back({0, 1000 + i * 100, i % 10 == 0});
  }
  return packets;
}

TEST(KeyFrameSearchTest, LandsOnTheKeyFrameAtOrBeforeTheTarget) {
  const int frames = 95;  // last key frame at 1000 + 90 * 100
  struct Case {
    const char* name;
    int64_t target;
    bool found;
    int64_t key;
  };
  const Case cases[] = {
      {"between two key frames", 2550, true, 2000},
      {"on a key frame", 3000, true, 3000},
      {"just before a key frame", 2999, true, 2000},
      {"the first frame", 1000, true, 1000},
      {"before the start", 999, false, 0},
      {"after the last frame", 1000 + 94 * 100 + 50, true, 10000},
      {"far past the end", INT64_MAX / 2, true, 10000},
  };
  for (const Case& c : cases) {
    FakeReader reader(interleaved(frames));
    int64_t key = -1;
    EXPECT_EQ(KeyFrameSearch::keyAtOrBefore(reader, 0, c.target, key), c.found) << c.name;
    if (c.found) EXPECT_EQ(key, c.key) << c.name;
    // One seek per frame stepped over, never one per time unit: other
    // streams' packets are read past, not stepped over.
    EXPECT_LE(reader.seeks, 10) << c.name;
  }
  FakeReader reader(interleaved(frames));
  int64_t key = -1;
  EXPECT_TRUE(KeyFrameSearch::keyBefore(reader, 0, 3000, key));
  EXPECT_EQ(key, 2000);
  EXPECT_TRUE(KeyFrameSearch::keyBefore(reader, 0, 3100, key));
  EXPECT_EQ(key, 3000);
  EXPECT_FALSE(KeyFrameSearch::keyBefore(reader, 0, 1000, key)) << "the start of the stream";
  FakeReader audioOnly({{1, 0, true}, {1, 100, true}});
  EXPECT_FALSE(KeyFrameSearch::keyAtOrBefore(audioOnly, 0, 1000, key));
}

TEST(KeyFrameSearchTest, ConvertsTimesWithoutOverflow) {
  EXPECT_EQ(KeyFrameSearch::toStreamTime(10, 1, 90000), 900000);
  EXPECT_EQ(KeyFrameSearch::toStreamTime(-2, 1, 1000), -2000);
  EXPECT_EQ(KeyFrameSearch::toStreamTime(3, 0, 0), 3000000) << "no time base: microseconds";
  const int64_t century = KeyFrameSearch::toStreamTime(100LL * 366 * 24 * 3600, 1, 90000);
  EXPECT_EQ(KeyFrameSearch::toStreamTime(INT64_MAX, 1, 90000), century);
  EXPECT_EQ(KeyFrameSearch::toStreamTime(INT64_MIN, 1, 90000), -century);
}

TEST(KeyFrameSearchTest, FindsKeyFramesInARecordedChunk) {
  AVFormatContext* input = nullptr;
  const std::string path = t::archiveChunk(t::kArchiveFirstChunk);
  ASSERT_EQ(avformat_open_input(&input, path.c_str(), nullptr, nullptr), 0) << path;
  ASSERT_GE(avformat_find_stream_info(input, nullptr), 0);
  AVStream* video = input->streams[0];
  const AVRational tb = video->time_base;
  auto ticks = [&](double seconds) { return static_cast<int64_t>(seconds * tb.den / tb.num); };
  struct Case {
    const char* name;
    int64_t target;
    bool found;
    double key;  // seconds
  };
  const Case cases[] = {
      {"inside", ticks(10.5), true, 10.0},
      {"on a key frame", ticks(12.0), true, 12.0},
      {"before the start", -1, false, 0},
      {"far past the end", KeyFrameSearch::toStreamTime(time(nullptr) - t::kArchiveFirstChunk, tb.num, tb.den), true,
       29.0},
      {"huge", KeyFrameSearch::toStreamTime(INT64_MAX, tb.num, tb.den), true, 29.0},
  };
  for (const Case& c : cases) {
    DemuxerPacketReader reader(input, 0);
    int64_t key = -1;
    ASSERT_EQ(KeyFrameSearch::keyAtOrBefore(reader, 0, c.target, key), c.found) << c.name;
    if (!c.found) continue;
    EXPECT_EQ(key, ticks(c.key)) << c.name;
    // Seeking there reads the key frame next.
    ASSERT_TRUE(reader.seek(key));
    PacketInfo packet;
    ASSERT_TRUE(reader.read(packet));
    EXPECT_EQ(packet.pts, key) << c.name;
    EXPECT_TRUE(packet.key) << c.name;
  }
  avformat_close_input(&input);
}

TEST(ArchiveWalkTest, WalksChunksForwardAndBackwardToTheEnd) {
  const int64_t c = t::kArchiveFirstChunk;  // 13:59:00
  struct Case {
    const char* name;
    int64_t start;
    int64_t end;
    bool backward;
    int64_t firstJump;
    std::vector<int64_t> chunks;  // opened in order
  };
  const Case cases[] = {
      {"forward from a boundary", c, c + 60, false, 0, {c, c + 30}},
      {"forward from inside a chunk", c + 5, c + 61, false, c + 5, {c, c + 30, c + 60}},
      {"forward without end", c, 0, false, 0, {c, c + 30, c + 60, c + 90, c + 120}},
      {"backward from a boundary", c + 90, c - 30, true, c + 90, {c + 60, c + 30, c, c - 30}},
      {"backward from inside a chunk", c + 70, c, true, c + 70, {c + 60, c + 30, c}},
      {"backward to a boundary", c + 30, c - 30, true, c + 30, {c, c - 30}},
  };
  for (const Case& k : cases) {
    int64_t jump = -1;
    ArchiveWalk walk(k.start, k.end, k.backward, jump);
    EXPECT_EQ(jump, k.firstJump) << k.name;
    std::vector<int64_t> opened = {walk.chunk()};
    int64_t next = 0;
    while (opened.size() < k.chunks.size() + 2 && walk.advance(next)) {
      opened.push_back(walk.chunk());
      // Backward each chunk starts at its end.
      EXPECT_EQ(next, k.backward ? walk.chunk() + 30 : 0) << k.name;
    }
    if (k.end == 0) opened.resize(k.chunks.size());
    EXPECT_EQ(opened, k.chunks) << k.name;
  }
}

TEST(ArchiveWalkTest, ATurnGoesOnFromTheChunkThatPlays) {
  const int64_t c = t::kArchiveFirstChunk;
  int64_t jump = 0;
  // Forward with an end ahead; turned in the chunk c + 30.
  ArchiveWalk forward(c, c + 120, false, jump);
  ASSERT_TRUE(forward.advance(jump));
  forward.turn(-1);
  EXPECT_EQ(forward.chunk(), c + 30) << "the chunk that plays stays";
  EXPECT_EQ(forward.position(), c + 60) << "all of it shows backward";
  EXPECT_EQ(forward.end(), 0) << "an end behind the turn no longer applies";
  ASSERT_TRUE(forward.advance(jump));
  EXPECT_EQ(forward.chunk(), c) << "no chunk skipped";
  EXPECT_EQ(jump, c + 30);

  // Backward with an end ahead; turned forward in chunk c + 60.
  ArchiveWalk backward(c + 90, c, true, jump);
  backward.turn(1);
  EXPECT_EQ(backward.chunk(), c + 60);
  EXPECT_EQ(backward.position(), c + 60);
  EXPECT_EQ(backward.end(), 0);
  ASSERT_TRUE(backward.advance(jump));
  EXPECT_EQ(backward.chunk(), c + 90);

  // An end that lies ahead after the turn stays.
  ArchiveWalk ahead(c + 60, c, false, jump);
  ahead.turn(-1);
  EXPECT_EQ(ahead.end(), c);
  ASSERT_TRUE(ahead.advance(jump));
  EXPECT_EQ(ahead.chunk(), c + 30);
  ASSERT_TRUE(ahead.advance(jump));
  EXPECT_EQ(ahead.chunk(), c);
  EXPECT_FALSE(ahead.advance(jump));
  ArchiveWalk keep(c + 90, 0, true, jump);
  keep.turn(-1);
  EXPECT_EQ(keep.position(), c + 90) << "the same direction changes nothing";
}

}  // namespace
