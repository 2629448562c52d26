#pragma once
// What the video consumer makes of each unit a producer delivers: the frame
// time and object metadata from the platform's in-band header, H.264 and
// HEVC parameter sets collected and put in front of the next frame, SEI
// units that carry the header, the MJPEG trailer rebuilt without the header.
// The unit's bytes are only read; the frame is written into a block the
// caller allocates, so each frame costs one allocation and one copy.
//
// Threads: take, write and setParameterSets run on the thread that feeds the
// consumer. lastParameterSets is read on the playing thread; write replaces
// it under the lock given to it, which the reader holds too.
#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "impl/frame/VideoCodec.h"

class UsageEnvironment;

namespace kestrova {
namespace media {

class Mutex;

class VideoFrameIntake {
public:
  // Parameter sets waiting for the next frame: any set a configuration
  // record can hold (its lengths have 16 bits), and a few of them.
  static const size_t kMaxParameterSet = 65535;
  static const size_t kParameterSetsCapacity = 256 * 1024;
  static const size_t kSeiCapacity = 1024;

  // One frame to be made from a unit.
  struct Plan {
    const uint8_t* bytes = nullptr;  // the unit bytes to copy
    size_t length = 0;
    bool startCode = false;     // H.264/HEVC: pending sets and 00 00 00 01 first
    bool jpegTrailer = false;   // FF D9 after the bytes
    bool singleUnit = false;    // H.264/HEVC: pending sets and this one unit
    struct timeval time = {0, 0};
    std::string metadata;
    size_t frameSize = 0;
  };

  VideoFrameIntake(UsageEnvironment& env, VideoCodec::Kind kind, bool transcoded);

  // Decides what a unit becomes. False: no frame (dropped with a message, or
  // kept as parameter set or header carrier). serverVersion as the
  // producer's: 0 unknown server, -1 local file.
  bool take(const uint8_t* data, unsigned size, const struct timeval& time, bool inBand,
            const std::string* metadata, int serverVersion, Plan& plan);
  // Writes the planned frame (plan.frameSize bytes) into dst and empties the
  // pending parameter sets into it; lastSetsLock guards the last sets.
  void write(const Plan& plan, uint8_t* dst, Mutex* lastSetsLock);

  // The session's parameter sets as Annex B bytes without a leading start
  // code; they become the pending sets.
  void setParameterSets(const uint8_t* bytes, unsigned length);

  const std::vector<uint8_t>& sessionParameterSets() const { return sessionSets_; }
  // 00 00 00 01 + the pending sets last put in front of a frame.
  const std::vector<uint8_t>& lastParameterSets() const { return lastSets_; }
  size_t pendingLength() const { return pending_.size(); }
  size_t seiLength() const { return sei_.size(); }

private:
  bool appendPending(const uint8_t* data, size_t size);
  void keepSei(const uint8_t* data, size_t size);
  // Header search and time; false when the unit is dropped.
  bool readHeader(const uint8_t* data, size_t size, const struct timeval& time,
                  const std::string* metadata, int serverVersion, Plan& plan);
  void plainFrame(const uint8_t* data, size_t size, const struct timeval& time,
                  const std::string* metadata, Plan& plan);

  UsageEnvironment& env_;
  VideoCodec::Kind kind_;
  bool transcoded_;
  std::vector<uint8_t> pending_;
  std::vector<uint8_t> sessionSets_;
  std::vector<uint8_t> lastSets_;
  std::vector<uint8_t> sei_;
};

}  // namespace media
}  // namespace kestrova
