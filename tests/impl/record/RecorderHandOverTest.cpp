#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "impl/record/RecorderHandOver.h"

using namespace kestrova::media;

namespace {

struct FakeRecorder {
  bool chunkMode = false;
  std::vector<long> written;
  bool sized = false;
  bool isChunkMode() const { return chunkMode; }
  bool hasStreamSize() const { return sized; }
  void addFrame(const RecorderStreamInfo&, CPMediaFrame& frame) { written.push_back(frame->time.tv_sec); }
};

// Names the recorder of the frame's 30-second slot, as the controller does
// for archive chunks (slots from 30 s on; the first recorder also takes
// named-file frames).
struct FakeController {
  Mutex mutex;
  std::vector<FakeRecorder> recorders = std::vector<FakeRecorder>(2);
  bool none = false;
  std::vector<long> asked;
  Mutex& recorderMutex() { return mutex; }
  FakeRecorder* recorderFor(int64_t seconds) {
    asked.push_back(static_cast<long>(seconds));
    if (none) return nullptr;
    if (!recorders[0].chunkMode) return &recorders[0];
    return &recorders[static_cast<size_t>(seconds / 30 - 1) % recorders.size()];
  }
};

CPMediaFrame frameAt(long seconds, bool key) {
  MediaFrame* f = new MediaFrame(nullptr);
  f->allocate(4);
  f->time = {static_cast<time_t>(seconds), 0};
  f->notKey = !key;
  return CPMediaFrame(f);
}

RecorderStreamInfo sized(int w, int h) {
  RecorderStreamInfo info;
  info.width = w;
  info.height = h;
  return info;
}

}  // namespace

TEST(RecorderHandOver, ArchiveFramesGoToTheRecorderOfTheirSlotKeyFrameOrNot) {
  // Key frames at 59 and 61: the picture at 60 belongs to the slot from 60
  // although no key frame has begun it yet.
  FakeController controller;
  for (FakeRecorder& r : controller.recorders) r.chunkMode = true;
  int64_t boundary = 0;
  const std::vector<std::pair<long, bool>> frames = {{59, true}, {60, false}, {61, true}, {59, false}};
  const std::vector<int64_t> boundaries = {60, 90, 90, 90};
  for (size_t i = 0; i < frames.size(); ++i) {
    CPMediaFrame f = frameAt(frames[i].first, frames[i].second);
    RecorderHandOver::run(controller, f, sized(64, 48), boundary);
    EXPECT_EQ(boundary, boundaries[i]) << "after the frame at " << frames[i].first;
  }
  EXPECT_EQ(controller.recorders[0].written, (std::vector<long>{59, 59}));
  EXPECT_EQ(controller.recorders[1].written, (std::vector<long>{60, 61}));
  EXPECT_EQ(controller.asked, (std::vector<long>{59, 60, 61, 59})) << "one question per frame";
}

TEST(RecorderHandOver, NamedFileTakesEveryFrameOnce) {
  FakeController controller;
  int64_t boundary = 0;
  for (long s : {100, 101, 200}) {
    CPMediaFrame f = frameAt(s, true);
    RecorderHandOver::run(controller, f, sized(64, 48), boundary);
  }
  EXPECT_EQ(controller.recorders[0].written, (std::vector<long>{100, 101, 200}));
  EXPECT_EQ(boundary, 0);
}

TEST(RecorderHandOver, NothingWithoutARecorderOrAPictureSize) {
  FakeController controller;
  int64_t boundary = 0;
  CPMediaFrame f = frameAt(5, true);
  RecorderHandOver::run(controller, f, sized(0, 48), boundary);
  EXPECT_TRUE(controller.recorders[0].written.empty());
  controller.none = true;
  RecorderHandOver::run(controller, f, sized(64, 48), boundary);
  EXPECT_TRUE(controller.recorders[0].written.empty());
  // A recorder that had a size takes frames of a decoder that has none yet.
  controller.none = false;
  controller.recorders[0].sized = true;
  RecorderHandOver::run(controller, f, sized(0, 0), boundary);
  EXPECT_EQ(controller.recorders[0].written, std::vector<long>{5});
}
