#pragma once
// Sources that deliver a frame only when the test pushes one, for feeding a
// frame consumer as its producer's source would: a plain source, and an
// RTP source whose synchronisation, RTP time stamp and marker bit the test
// sets for the next frame. Test thread only.
#include <cstring>
#include <string>

#include "transport/framework/FramedSource.h"
#include "transport/rtp/RTPSource.h"

namespace kestrova {
namespace media {
namespace test {

class PlainSourceBase : public FramedSource {
public:
  explicit PlainSourceBase(UsageEnvironment& env) : FramedSource(env) {}
};

class RtpSourceBase : public RTPSource {
public:
  RtpSourceBase(UsageEnvironment& env, Groupsock* gs) : RTPSource(env, gs, 96, 90000) {}
  void setPacketReorderingThresholdTime(unsigned) override {}
  void setSynchronised(bool on) { fCurPacketHasBeenSynchronizedUsingRTCP = on; }
  void setRtpTimestamp(uint32_t timestamp) { fCurPacketRTPTimestamp = timestamp; }
  void setMarker(bool on) { fCurPacketMarkerBit = on; }
  void setDamaged(bool on) { fCurFrameIsDamaged = on; }
};

template <typename Base>
class Pushed : public Base {
public:
  using Base::Base;

  // Completes the pending request with `bytes`, cut to the request's size
  // (with `grow`, to what the requester lets its buffer grow to).
  bool push(const std::string& bytes, struct timeval pt = {0, 0}, bool grow = false) {
    if (!this->isCurrentlyAwaitingData()) return false;
    unsigned size = static_cast<unsigned>(bytes.size());
    if (grow && size > this->fMaxSize) this->growRequestBuffer(size, 0, this->fTo, this->fMaxSize);
    this->fFrameSize = size > this->fMaxSize ? this->fMaxSize : size;
    this->fNumTruncatedBytes = size - this->fFrameSize;
    memcpy(this->fTo, bytes.data(), this->fFrameSize);
    this->fPresentationTime = pt;
    this->fDurationInMicroseconds = 0;
    FramedSource::afterGetting(this);
    return true;
  }

protected:
  void doGetNextFrame() override {}
};

typedef Pushed<PlainSourceBase> PushSource;
typedef Pushed<RtpSourceBase> PushRtpSource;

}  // namespace test
}  // namespace media
}  // namespace kestrova
