#pragma once
// What the playback controller asks of the producer above it: the stored
// stream's window and archive, stopping on STOPPED, a jump when a replay
// runs out, step mode and the server's signs of life. The producer base
// implements it, so that the controller never includes its header. Called
// from the controller's threads (see AudioVideoPlaybackController) with no
// controller lock held.
#include <cstdint>
#include <ctime>
#include <string>

#include "impl/consumer/PlaybackPort.h"

namespace kestrova {
namespace media {

class ControlledProducer : public StreamOrigin {
public:
  // Sets the stop flag.
  virtual void stop() = 0;
  virtual void jumpToTimestamp(time_t target, bool lookInCacheFirst) = 0;
  virtual bool isStepMode() = 0;
  // The server showed life (RTCP).
  virtual void onRtcpActivity() = 0;

  // Time window of a stored-stream request, seconds since the epoch,
  // 0 = not given; store mode and its archive root.
  virtual int64_t startTime() const = 0;
  virtual int64_t endTime() const = 0;
  virtual bool isStoreMode() const = 0;
  virtual const std::string& baseDirectory() const = 0;

protected:
  ~ControlledProducer() = default;
};

}  // namespace media
}  // namespace kestrova
