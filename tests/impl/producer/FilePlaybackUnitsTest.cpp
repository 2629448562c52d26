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
#include "impl/producer/FramePacer.h"
#include "impl/producer/KeyFrameSearch.h"
#include "impl/producer/LengthPrefixedUnits.h"
#include "peers/MediaFixtures.h"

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
  // The parameter sets in front of the frame are kept for the decoder, as
  // Annex B units; SEI is not, and nothing is when no frame follows.
  struct SetsCase {
    const char* name;
    size_t index;
    std::vector<uint8_t> sets;
  };
  const SetsCase sets[] = {
      {"slice first", 0, {}},
      {"sps, pps, sei, then slice", 1, {0x67, 1, 0, 0, 0, 1, 0x68}},
      {"only parameter sets", 2, {}},
      {"hevc vps, sps, pps, sei prefix, then slice", 4, {0x40, 1, 0, 0, 0, 1, 0x42, 1, 0, 0, 0, 1, 0x44, 1}},
  };
  for (const SetsCase& c : sets) {
    const Case& packet = cases[c.index];
    std::vector<uint8_t> found = {9, 9};
    EXPECT_EQ(LengthPrefixedUnits::frameStart(packet.packet.data(), packet.packet.size(), packet.hevc, &found),
              packet.start)
        << c.name;
    EXPECT_EQ(found, c.sets) << c.name;
  }
}

// A picture of several slices is one packet: every slice after the first
// gets its start code, so the decoder sees all of them.
TEST(LengthPrefixedUnitsTest, TheFramesLaterSlicesGetStartCodes) {
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    bool hevc;
    std::vector<uint8_t> frame;
  };
  const Case cases[] = {
      {"one slice", {0, 0, 0, 2, 0x65, 0x88}, false, {0x65, 0x88}},
      {"sps, then three slices",
       {0, 0, 0, 1, 0x67, 0, 0, 0, 2, 0x65, 0x88, 0, 0, 0, 3, 0x65, 0x44, 0x01, 0, 0, 0, 2, 0x65, 0x22},
       false,
       {0x65, 0x88, 0, 0, 0, 1, 0x65, 0x44, 0x01, 0, 0, 0, 1, 0x65, 0x22}},
      {"hevc, two slice segments", {0, 0, 0, 2, 0x26, 0x01, 0, 0, 0, 3, 0x26, 0x01, 0x40}, true,
       {0x26, 0x01, 0, 0, 0, 1, 0x26, 0x01, 0x40}},
      {"a later length past the packet stays as it is", {0, 0, 0, 2, 0x65, 0x88, 0, 0, 0, 9, 0x65}, false,
       {0x65, 0x88, 0, 0, 0, 9, 0x65}},
  };
  for (const Case& c : cases) {
    const size_t start = LengthPrefixedUnits::frameStart(c.packet.data(), c.packet.size(), c.hevc);
    const size_t none = LengthPrefixedUnits::kNotFound;
    ASSERT_NE(start, none) << c.name;
    EXPECT_EQ(LengthPrefixedUnits::annexBFrame(c.packet.data(), c.packet.size(), start), c.frame) << c.name;
  }
}

// A file's packets in file order, seeking as a demuxer does with the
// backward flag: to the key frame of the stream with the latest display time
// (or, as in a fragmented file, decoding time) at or before a time, or to
// its first packet when there is none. Counts its seeks.
class FakeReader : public PacketReader {
public:
  enum class Index { kDisplayTimes, kDecodingTimes };
  explicit FakeReader(std::vector<PacketInfo> packets, Index index = Index::kDisplayTimes)
      : packets_(std::move(packets)), index_(index) {}
  bool seekKey(int64_t pts) override {
    ++seeks;
    int found = -1;
    int first = -1;
    auto time = [&](size_t i) { return index_ == Index::kDisplayTimes ? packets_[i].pts : packets_[i].dts; };
    for (size_t i = 0; i < packets_.size(); ++i) {
      if (packets_[i].stream != 0) continue;
      if (first < 0) first = static_cast<int>(i);
      if (packets_[i].key && time(i) <= pts && (found < 0 || time(i) > time(static_cast<size_t>(found))))
        found = static_cast<int>(i);
    }
    if (found < 0) found = first;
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
  // The packet read next, or none (stream -1) at the end.
  PacketInfo peek() const { return next_ < packets_.size() ? packets_[next_] : PacketInfo(); }
  void moveTo(size_t index) { next_ = index; }
  const std::vector<PacketInfo>& packets() const { return packets_; }
  int seeks = 0;

private:
  std::vector<PacketInfo> packets_;
  Index index_;
  size_t next_ = 0;
};

// Video (stream 0) every 100 units from 1000, key every 10th frame, with
// three audio packets (stream 1) before each video packet.
std::vector<PacketInfo> interleaved(int frames) {
  std::vector<PacketInfo> packets;
  for (int i = 0; i < frames; ++i) {
    for (int a = 0; a < 3; ++a) packets.push_back({1, 1000 + i * 100 - 30 + a * 10, 1000 + i * 100 - 30 + a * 10, true});
    packets.push_back({0, 1000 + i * 100, 1000 + i * 100, i % 10 == 0});
  }
  return packets;
}

// A B-frame track as x264 writes it (two B-frames between references,
// closed groups of 15 pictures), in decoding order: display times 100 units
// apart from 0, decoding times two pictures earlier.
const int kDisplayOrder[15] = {0, 3, 1, 2, 6, 4, 5, 9, 7, 8, 12, 10, 11, 14, 13};
std::vector<PacketInfo> withBFrames(int groups) {
  std::vector<PacketInfo> packets;
  for (int g = 0; g < groups; ++g) {
    for (int i = 0; i < 15; ++i) {
      const int64_t decodeIndex = g * 15 + i;
      packets.push_back({0, (g * 15 + kDisplayOrder[i]) * 100, (decodeIndex - 2) * 100, i == 0});
    }
  }
  return packets;
}

// A track that starts in the middle of its first group.
std::vector<PacketInfo> cutGroup(std::vector<PacketInfo> packets) {
  packets.erase(packets.begin(), packets.begin() + 5);
  return packets;
}

TEST(KeyFrameSearchTest, LandsOnTheKeyFrameAtOrBeforeTheTarget) {
  struct Case {
    const char* name;
    std::vector<PacketInfo> packets;
    int64_t target;
    int64_t key;
  };
  const int frames = 95;  // last key frame at 1000 + 90 * 100
  const Case cases[] = {
      {"between two key frames", interleaved(frames), 2550, 2000},
      {"on a key frame", interleaved(frames), 3000, 3000},
      {"just before a key frame", interleaved(frames), 2999, 2000},
      {"the first frame", interleaved(frames), 1000, 1000},
      {"before the start: the first key frame", interleaved(frames), 999, 1000},
      {"after the last frame", interleaved(frames), 1000 + 94 * 100 + 50, 10000},
      {"far past the end", interleaved(frames), INT64_MAX / 2, 10000},
      // B-frames after a key frame in decoding order show before the target
      // and after it; the search does not care.
      {"B-frames: inside a group", withBFrames(4), 2650, 1500},
      {"B-frames: on a key frame", withBFrames(4), 3000, 3000},
      {"B-frames: just before a key frame", withBFrames(4), 2999, 1500},
      {"B-frames: past the end", withBFrames(4), 100000, 4500},
  };
  for (const Case& c : cases) {
    FakeReader reader(c.packets);
    reader.moveTo(reader.packets().size() / 2);
    KeyFrameSearch::Position from;
    PacketInfo key;
    ASSERT_TRUE(KeyFrameSearch::seekKeyAtOrBefore(reader, 0, c.target, from, key)) << c.name;
    EXPECT_EQ(key.pts, c.key) << c.name;
    EXPECT_TRUE(key.key) << c.name;
    // The key frame is read next, and the search cost two seeks whatever
    // the distance to it.
    PacketInfo next;
    while (reader.read(next) && next.stream != 0) {
    }
    EXPECT_EQ(next.pts, c.key) << c.name;
    EXPECT_LE(reader.seeks, 2) << c.name;
  }
}

TEST(KeyFrameSearchTest, WalksBackOverEveryKeyFrameAndPutsTheReaderBackAfterAFailure) {
  struct Walk {
    const char* name;
    std::vector<PacketInfo> packets;
    FakeReader::Index index;
  };
  const Walk walks[] = {
      {"no B-frames", interleaved(95), FakeReader::Index::kDisplayTimes},
      {"B-frames", withBFrames(6), FakeReader::Index::kDisplayTimes},
      // A key frame's display time lies after its decoding time, so a seek
      // just before it lands on it again.
      {"B-frames, fragmented", withBFrames(6), FakeReader::Index::kDecodingTimes},
      {"no B-frames, fragmented", interleaved(95), FakeReader::Index::kDecodingTimes},
      // Starting inside a group: the walk ends at the first key frame.
      {"B-frames, fragmented, cut", cutGroup(withBFrames(6)), FakeReader::Index::kDecodingTimes},
  };
  for (const Walk& w : walks) {
    SCOPED_TRACE(w.name);
    const std::vector<PacketInfo>& packets = w.packets;
    // Backward from the last key frame: every key frame down to the first.
    FakeReader reader(packets, w.index);
    std::vector<int64_t> keys;
    for (const PacketInfo& p : packets) {
      if (p.stream == 0 && p.key) keys.push_back(p.pts);
    }
    PacketInfo current;
    KeyFrameSearch::Position from;
    ASSERT_TRUE(KeyFrameSearch::seekKeyAtOrBefore(reader, 0, INT64_MAX / 2, from, current));
    std::vector<int64_t> walked = {current.pts};
    PacketInfo key;
    while (KeyFrameSearch::seekKeyBefore(reader, 0, current, key)) {
      walked.push_back(key.pts);
      ASSERT_TRUE(reader.read(current));
      while (current.stream != 0) ASSERT_TRUE(reader.read(current));
      ASSERT_EQ(current.pts, key.pts);
      ASSERT_LT(walked.size(), keys.size() + 1) << "no end";
    }
    std::vector<int64_t> expected(keys.rbegin(), keys.rend());
    EXPECT_EQ(walked, expected);
  }

  // A track that starts in the middle of a group has no key frame before
  // its first one: a search there fails and the reader goes on after the
  // packet it had read last.
  std::vector<PacketInfo> cut = withBFrames(3);
  cut.erase(cut.begin(), cut.begin() + 5);
  FakeReader reader(cut);
  reader.moveTo(8);
  KeyFrameSearch::Position from;
  from.hasLast = true;
  from.last = cut[7];
  PacketInfo key;
  EXPECT_FALSE(KeyFrameSearch::seekKeyAtOrBefore(reader, 0, 1000, from, key));
  EXPECT_EQ(reader.peek().dts, cut[8].dts);
  // Fragmented, the last packet read a picture of the first group shown
  // after the second group's key frame is decoded: back after it all the same.
  FakeReader fragmented(cut, FakeReader::Index::kDecodingTimes);
  fragmented.moveTo(9);
  from.last = cut[8];
  ASSERT_GT(cut[8].pts, cut[10].dts);
  EXPECT_FALSE(KeyFrameSearch::seekKeyAtOrBefore(fragmented, 0, 1000, from, key));
  EXPECT_EQ(fragmented.peek().dts, cut[9].dts);
  // Nothing read yet: back at the start.
  reader.moveTo(20);
  EXPECT_FALSE(KeyFrameSearch::seekKeyAtOrBefore(reader, 0, 1000, KeyFrameSearch::Position(), key));
  EXPECT_EQ(reader.peek().dts, cut[0].dts);

  FakeReader audioOnly({{1, 0, 0, true}, {1, 100, 100, true}});
  EXPECT_FALSE(KeyFrameSearch::seekKeyAtOrBefore(audioOnly, 0, 1000, KeyFrameSearch::Position(), key));
}

TEST(KeyFrameSearchTest, ConvertsTimesWithoutOverflow) {
  EXPECT_EQ(KeyFrameSearch::toStreamTime(10, 1, 90000), 900000);
  EXPECT_EQ(KeyFrameSearch::toStreamTime(-2, 1, 1000), -2000);
  EXPECT_EQ(KeyFrameSearch::toStreamTime(3, 0, 0), 3000000) << "no time base: microseconds";
  const int64_t century = KeyFrameSearch::toStreamTime(100LL * 366 * 24 * 3600, 1, 90000);
  EXPECT_EQ(KeyFrameSearch::toStreamTime(INT64_MAX, 1, 90000), century);
  EXPECT_EQ(KeyFrameSearch::toStreamTime(INT64_MIN, 1, 90000), -century);
}

TEST(KeyFrameSearchTest, FindsKeyFramesInRecordedFiles) {
  struct File {
    const char* name;
    std::string path;
    double lastKey;  // seconds
  };
  const File files[] = {
      {"archive chunk", t::archiveChunk(t::kArchiveFirstChunk), 29.0},
      {"B-frames", kestrova::peers::mediaFixture(kestrova::peers::MediaKind::H264BFramesMov),
       kestrova::peers::kBFramesSeconds - 1.0},
  };
  for (const File& f : files) {
    SCOPED_TRACE(f.name);
    AVFormatContext* input = nullptr;
    ASSERT_EQ(avformat_open_input(&input, f.path.c_str(), nullptr, nullptr), 0) << f.path;
    ASSERT_GE(avformat_find_stream_info(input, nullptr), 0);
    AVStream* video = input->streams[0];
    const AVRational tb = video->time_base;
    auto ticks = [&](double seconds) { return static_cast<int64_t>(seconds * tb.den / tb.num); };
    struct Case {
      const char* name;
      int64_t target;
      double key;  // seconds
    };
    const Case cases[] = {
        {"inside", ticks(10.5), 10.0},
        {"on a key frame", ticks(12.0), 12.0},
        {"just before a key frame", ticks(12.0) - 1, 11.0},
        {"before the start: the first", -1, 0.0},
        {"far past the end", KeyFrameSearch::toStreamTime(time(nullptr) - t::kArchiveFirstChunk, tb.num, tb.den),
         f.lastKey},
        {"huge", KeyFrameSearch::toStreamTime(INT64_MAX, tb.num, tb.den), f.lastKey},
    };
    for (const Case& c : cases) {
      DemuxerPacketReader reader(input, 0);
      PacketInfo key;
      ASSERT_TRUE(KeyFrameSearch::seekKeyAtOrBefore(reader, 0, c.target, KeyFrameSearch::Position(), key)) << c.name;
      EXPECT_EQ(key.pts, ticks(c.key)) << c.name;
      // The key frame is read next.
      PacketInfo packet;
      ASSERT_TRUE(reader.read(packet));
      EXPECT_EQ(packet.pts, ticks(c.key)) << c.name;
      EXPECT_TRUE(packet.key) << c.name;
    }
    // Backward from the last key frame over every one, a second apart.
    DemuxerPacketReader reader(input, 0);
    PacketInfo current;
    ASSERT_TRUE(KeyFrameSearch::seekKeyAtOrBefore(reader, 0, ticks(1e6), KeyFrameSearch::Position(), current));
    int walked = 1;
    PacketInfo key;
    while (KeyFrameSearch::seekKeyBefore(reader, 0, current, key)) {
      EXPECT_EQ(key.pts, current.pts - ticks(1.0));
      ASSERT_TRUE(reader.read(current));
      ++walked;
    }
    EXPECT_EQ(walked, static_cast<int>(f.lastKey) + 1);
    avformat_close_input(&input);
  }
}

TEST(FramePacerTest, PacesByDecodingTimeWhateverTheDisplayOrder) {
  // One group of the B-frame track above in microseconds (100 units = one
  // 15-fps frame), read as the file gives it: pictures are due one frame
  // apart, so the group takes its own length at speed 1 and half at 2.
  const int64_t frameUs = 1000000 / 15;
  for (float speed : {1.0f, 2.0f, 0.5f}) {
    FramePacer pacer;
    int64_t now = 5000000;
    int64_t sum = 0;
    std::vector<PacketInfo> packets = withBFrames(2);
    for (size_t i = 0; i < packets.size(); ++i) {
      const int64_t delay = pacer.delayFor(packets[i].dts * frameUs / 100, now, speed);
      if (i == 0) {
        EXPECT_EQ(delay, 0) << "the first packet shows at once";
      } else {
        EXPECT_NEAR(delay, frameUs / speed, 1) << i;
      }
      // The packet goes out when due.
      now += delay;
      sum += delay;
    }
    EXPECT_NEAR(sum, static_cast<double>(packets.size() - 1) * frameUs / speed, packets.size()) << speed;
  }
  // Due times, not delays: time spent handing a frame on comes off the next
  // wait, a long stall starts the clock again, and so does a restart.
  FramePacer pacer;
  EXPECT_EQ(pacer.delayFor(0, 1000, 1.0f), 0);
  EXPECT_EQ(pacer.delayFor(40000, 1000 + 15000, 1.0f), 25000);
  EXPECT_EQ(pacer.delayFor(80000, 1000 + 5000000, 1.0f), 0);
  EXPECT_EQ(pacer.delayFor(120000, 1000 + 5000000, 1.0f), 40000);
  pacer.restart();
  EXPECT_EQ(pacer.delayFor(0, 7000000, 1.0f), 0);
  EXPECT_EQ(pacer.delayFor(40000, 7000000, 1.0f), 40000);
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
  // A jump: the chunk holding the target, in the direction of play; an end
  // passed by it no longer applies.
  ArchiveWalk jumped(c, c + 60, false, jump);
  EXPECT_EQ(jumped.chunkFor(c + 75), c + 60);
  jumped.moveTo(c + 75, jump);
  EXPECT_EQ(jumped.chunk(), c + 60);
  EXPECT_EQ(jump, c + 75);
  EXPECT_EQ(jumped.end(), 0);
  ArchiveWalk back(c + 90, c, true, jump);
  EXPECT_EQ(back.chunkFor(c + 30), c) << "the second before a boundary";
  back.moveTo(c + 30, jump);
  EXPECT_EQ(back.chunk(), c);
  EXPECT_EQ(back.position(), c + 30);
  EXPECT_EQ(back.end(), c) << "still ahead";
  ASSERT_TRUE(back.advance(jump) == false) << "the end is reached after it";
  ArchiveWalk keep(c + 90, 0, true, jump);
  keep.turn(-1);
  EXPECT_EQ(keep.position(), c + 90) << "the same direction changes nothing";
}

}  // namespace
