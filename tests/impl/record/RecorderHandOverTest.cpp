#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "impl/record/RecorderHandOver.h"

using namespace kestrova::media;

namespace {

struct FakeRecorder {
  bool chunkMode = false;
  std::vector<long> written;
  int stops = 0;
  int64_t chunk = 0;
  bool sized = false;
  bool isChunkMode() const { return chunkMode; }
  bool hasStreamSize() const { return sized; }
  int64_t chunkTime() const { return chunk; }
  void addFrame(const RecorderStreamInfo&, CPMediaFrame& frame) { written.push_back(frame->time.tv_sec); }
  void stop(bool abort) {
    EXPECT_FALSE(abort);
    ++stops;
  }
};

// Rotates to the next recorder once the current one was stopped, as the
// controller does for archive chunks.
struct FakeController {
  Mutex mutex;
  std::vector<FakeRecorder> recorders = std::vector<FakeRecorder>(2);
  size_t current = 0;
  bool none = false;
  std::vector<long> asked;
  Mutex& recorderMutex() { return mutex; }
  FakeRecorder* recorderFor(int64_t seconds) {
    asked.push_back(static_cast<long>(seconds));
    if (none) return nullptr;
    if (seconds != 0 && recorders[current].stops > 0 && current + 1 < recorders.size()) ++current;
    return &recorders[current];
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

TEST(RecorderHandOver, ArchiveChunkRotatesAtTheFirstKeyFramePastTheBoundary) {
  FakeController controller;
  for (FakeRecorder& r : controller.recorders) r.chunkMode = true;
  int64_t boundary = 60;
  CPMediaFrame key59 = frameAt(59, true);
  RecorderHandOver::run(controller, key59, sized(64, 48), boundary);
  EXPECT_EQ(boundary, 60);
  CPMediaFrame p60 = frameAt(60, false);
  RecorderHandOver::run(controller, p60, sized(64, 48), boundary);
  EXPECT_EQ(boundary, 60) << "only key frames move the boundary";
  CPMediaFrame key61 = frameAt(61, true);
  RecorderHandOver::run(controller, key61, sized(64, 48), boundary);
  EXPECT_EQ(boundary, 90);
  EXPECT_EQ(controller.recorders[0].written, (std::vector<long>{59, 60}));
  EXPECT_EQ(controller.recorders[0].stops, 1);
  EXPECT_EQ(controller.recorders[1].written, (std::vector<long>{61}));
  EXPECT_EQ(controller.asked, (std::vector<long>{59, 60, 61, 0, 61}));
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
