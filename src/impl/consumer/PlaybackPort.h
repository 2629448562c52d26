#pragma once
// What a frame consumer asks of the rooms above it: the playback controller
// it hands its frames to (PlaybackPort) and the producer that feeds it
// (StreamOrigin). The controller and the producer base implement them, so
// that the consumers never include their headers. The calls keep the
// threads and locks of their implementations (see
// AudioVideoPlaybackController); none is made with a consumer lock held
// other than the play lock.
#include <sys/time.h>

#include <cstdint>

#include "impl/TimeRange.h"

namespace kestrova {
namespace media {

class CPMediaFrame;
class FrameMemoryCounter;
class MediaStreamHandler;
class Mutex;
class Recorder;

class StreamOrigin {
public:
  // 0: not known to be the platform's own streamer; else
  // major*100 + minor*10 + patch; -1 for files.
  virtual int serverVersion() const = 0;

protected:
  ~StreamOrigin() = default;
};

class PlaybackPort {
public:
  // Intake of every new frame.
  virtual void addFrame(CPMediaFrame& frame) = 0;
  // The player's one offset between sender time and frame time: the first
  // stream to ask fixes it, later ones get it back in `offset`/`add`.
  virtual void shareSenderTimeOffset(struct timeval& offset, bool& add) = 0;
  // Counts the bytes of the frames the consumer makes; may be null.
  virtual FrameMemoryCounter* memoryCounter() const = 0;
  virtual MediaStreamHandler* handler() const = 0;
  // The producer that feeds the player; may be null.
  virtual StreamOrigin* producer() const = 0;

  virtual bool isPaused() const = 0;
  virtual bool isServerPaused() const = 0;
  virtual bool isStepMode() const = 0;
  // True while the calling thread plays a replayed frame.
  virtual bool playingReplayOnThisThread() const = 0;
  // The frame cache's range; zeros when it holds nothing.
  virtual TimeRange cacheRange() = 0;

  // Held by the video consumer while it plays a frame, released around
  // host callbacks.
  virtual Mutex& frameMutex() = 0;
  // Recording: the recorder that takes a video frame of the given seconds
  // (0: no chunk rotation), asked with the recorder mutex held; the
  // recorders' reports go out from deliverRecordingReports, with no lock of
  // the player held.
  virtual Mutex& recorderMutex() = 0;
  virtual Recorder* recorderFor(int64_t frameSeconds) = 0;
  virtual void deliverRecordingReports() = 0;

protected:
  ~PlaybackPort() = default;
};

}  // namespace media
}  // namespace kestrova
