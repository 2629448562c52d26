#pragma once
// The video consumer's hand-over of a compressed frame to the controller's
// current recorder. For an archive (chunk mode) the controller names the
// recorder of the frame's own 30-second slot and ends those of earlier
// slots; a chunk may thus begin late, at the first key frame of its slot,
// and never holds a picture of a neighbouring slot.
//
// Runs on the playing thread with the controller's frame mutex held; takes
// the recorder mutex inside it. Works with any controller that offers
// recorderMutex() and recorderFor(seconds) returning a recorder with
// isChunkMode(), hasStreamSize() and addFrame(info, frame).
#include <algorithm>
#include <cstdint>

#include "impl/frame/CPMediaFrame.h"
#include "impl/Mutex.h"
#include "impl/record/ArchiveLayout.h"
#include "impl/record/RecorderStreamInfo.h"

namespace kestrova {
namespace media {

class RecorderHandOver {
public:
  static const int64_t kChunkSeconds = ArchiveLayout::kChunkSeconds;

  // nextBoundary: the consumer's stored chunk boundary (0: none), the end
  // of the latest slot a frame was filed under.
  template <class Controller>
  static void run(Controller& controller, CPMediaFrame& frame, const RecorderStreamInfo& info,
                  int64_t& nextBoundary) {
    const int64_t seconds = static_cast<int64_t>(frame->time.tv_sec);
    MutexGuard lock(&controller.recorderMutex());
    auto* recorder = controller.recorderFor(seconds);
    if (recorder == nullptr) return;
    // A decoder knows no size until its first picture, frame threads some
    // frames late (the new one of each file a player opens): a recorder
    // whose track has its size takes the frames meanwhile.
    if ((info.width <= 0 || info.height <= 0) && !recorder->hasStreamSize()) return;
    if (recorder->isChunkMode()) {
      nextBoundary = std::max(nextBoundary, (seconds / kChunkSeconds) * kChunkSeconds + kChunkSeconds);
    }
    recorder->addFrame(info, frame);
  }
};

}  // namespace media
}  // namespace kestrova
