#pragma once
// The video consumer's hand-over of a compressed frame to the controller's
// current recorder. An archive recorder (chunk mode) is ended at the first
// key frame past the chunk boundary, so that the controller's next recorder
// starts the new chunk with a key frame.
//
// Runs on the playing thread with the controller's frame mutex held; takes
// the recorder mutex inside it. Works with any controller that offers
// recorderMutex() and recorderFor(seconds) returning a recorder with
// isChunkMode(), chunkTime(), hasStreamSize(), addFrame(info, frame) and
// stop(abort).
#include <cstdint>
#include <type_traits>

#include "impl/frame/CPMediaFrame.h"
#include "impl/Mutex.h"
#include "impl/record/ArchiveLayout.h"
#include "impl/record/RecorderStreamInfo.h"

namespace kestrova {
namespace media {

class RecorderHandOver {
public:
  static const int64_t kChunkSeconds = ArchiveLayout::kChunkSeconds;

  // nextBoundary: the consumer's stored chunk boundary (0: none).
  template <class Controller>
  static void run(Controller& controller, CPMediaFrame& frame, const RecorderStreamInfo& info,
                  int64_t& nextBoundary) {
    const int64_t seconds = static_cast<int64_t>(frame->time.tv_sec);
    // At most two passes: a rotation gives the controller one chance to
    // name the recorder of the new chunk.
    for (int pass = 0; pass < 2; ++pass) {
      MutexGuard lock(&controller.recorderMutex());
      auto* recorder = controller.recorderFor(seconds);
      if (recorder == nullptr) return;
      // A decoder knows no size until its first picture, frame threads some
      // frames late (the new one of each file a player opens): a recorder
      // whose track has its size takes the frames meanwhile.
      if ((info.width <= 0 || info.height <= 0) && !recorder->hasStreamSize()) return;
      if (recorder->isChunkMode() && !frame->notKey) {
        const int64_t boundary = (seconds / kChunkSeconds) * kChunkSeconds + kChunkSeconds;
        if (nextBoundary != 0 && nextBoundary < boundary) {
          auto* current = controller.recorderFor(0);
          // One already on the frame's chunk (begun at once after a gap)
          // goes on.
          if (current != nullptr && current->chunkTime() < boundary - kChunkSeconds) current->stop(false);
          nextBoundary = boundary;
          continue;
        }
        nextBoundary = boundary;
      }
      recorder->addFrame(info, frame);
      return;
    }
  }
};

}  // namespace media
}  // namespace kestrova
