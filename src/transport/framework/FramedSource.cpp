/*
 * Runs the pull protocol between a requester and a source subclass. getNextFrame records the
 * buffer and callbacks and starts doGetNextFrame; the subclass ends the request through
 * afterGetting, or through handleClosure when its input ends. fIsCurrentlyAwaitingData marks the
 * request as pending until one of those, or stopGettingFrames, clears it.
 */
#include "transport/framework/FramedSource.h"

#include <cstdio>
#include <cstdlib>

FramedSource::FramedSource(UsageEnvironment& env)
    : MediaSource(env),
      fTo(nullptr),
      fMaxSize(0),
      fFrameSize(0),
      fNumTruncatedBytes(0),
      fPresentationTime{0, 0},
      fDurationInMicroseconds(0),
      fAfterGettingFunc(nullptr),
      fAfterGettingClientData(nullptr),
      fOnCloseFunc(nullptr),
      fOnCloseClientData(nullptr),
      fIsCurrentlyAwaitingData(false) {}

FramedSource::~FramedSource() = default;

bool FramedSource::lookupByName(UsageEnvironment& env, char const* sourceName, FramedSource*& resultSource) {
  // isSource is tested first because the cast to MediaSource is valid only for a Medium that is
  // one.
  return lookupByNameOfKind(
      env, sourceName, resultSource,
      [](Medium const& m) { return m.isSource() && static_cast<MediaSource const&>(m).isFramedSource(); },
      " is not a framed source");
}

void FramedSource::getNextFrame(unsigned char* to, unsigned maxSize, afterGettingFunc* afterGettingFunc,
                                void* afterGettingClientData, onCloseFunc* onCloseFunc,
                                void* onCloseClientData, growBufferFunc* growBuffer,
                                void* growBufferClientData) {
  if (fIsCurrentlyAwaitingData) {
    std::fprintf(stderr, "FramedSource \"%s\": a frame was requested while the previous request is pending\n",
                 name());
    std::abort();
  }
  fTo = to;
  fMaxSize = maxSize;
  // fFrameSize and fPresentationTime are not reset here, so they keep the previous frame's values
  // until the subclass sets them.
  fNumTruncatedBytes = 0;
  fDurationInMicroseconds = 0;
  fAfterGettingFunc = afterGettingFunc;
  fAfterGettingClientData = afterGettingClientData;
  fOnCloseFunc = onCloseFunc;
  fOnCloseClientData = onCloseClientData;
  fGrowBufferFunc = growBuffer;
  fGrowBufferClientData = growBufferClientData;
  // Set before doGetNextFrame, since a subclass may complete the request inside that call; setting
  // it afterwards would leave a finished request marked as pending.
  fIsCurrentlyAwaitingData = true;
  doGetNextFrame();
}

// The requester's answer goes into locals first, so buffer and size stay unchanged whenever this
// returns false.
bool FramedSource::growRequestBuffer(unsigned needed, unsigned kept, unsigned char*& buffer, unsigned& size) {
  if (!fIsCurrentlyAwaitingData || fGrowBufferFunc == nullptr) return false;
  unsigned char* grown = nullptr;
  unsigned grownSize = 0;
  if (!(*fGrowBufferFunc)(fGrowBufferClientData, needed, kept, grown, grownSize)) return false;
  if (grown == nullptr || grownSize <= size) return false;
  buffer = grown;
  size = grownSize;
  return true;
}

void FramedSource::afterGetting(FramedSource* source) {
  // Cleared before the completion runs; otherwise a getNextFrame from inside it would find the
  // request still pending and abort.
  source->fIsCurrentlyAwaitingData = false;
  source->fGrowBufferFunc = nullptr;  // it belonged to the request
  // The completion may ask for the next frame at once, so read nothing after it.
  if (source->fAfterGettingFunc != nullptr) {
    (*source->fAfterGettingFunc)(source->fAfterGettingClientData, source->fFrameSize, source->fNumTruncatedBytes,
                                 source->fPresentationTime, source->fDurationInMicroseconds);
  }
}

void FramedSource::handleClosure(void* clientData) { static_cast<FramedSource*>(clientData)->handleClosure(); }

void FramedSource::handleClosure() {
  // A closed source stops getting frames (and reading its input) before
  // its requester hears of it: the requester may free the buffer it gave.
  onCloseFunc* onClose = fOnCloseFunc;
  // Both closure values are copied first because stopGettingFrames sets fOnCloseFunc to null.
  void* onCloseClientData = fOnCloseClientData;
  stopGettingFrames();
  if (onClose != nullptr) (*onClose)(onCloseClientData);
}

void FramedSource::stopGettingFrames() {
  fIsCurrentlyAwaitingData = false;
  fAfterGettingFunc = nullptr;
  fOnCloseFunc = nullptr;
  fGrowBufferFunc = nullptr;
  doStopGettingFrames();
}

unsigned FramedSource::maxFrameSize() const { return 0; }

// An override that completes frames through nextTask has to call this or unschedule the task
// itself; a leftover completion could end a later request early.
void FramedSource::doStopGettingFrames() {
  // Abandon the frame whose completion may already be scheduled.
  envir().taskScheduler().unscheduleDelayedTask(nextTask());
}

bool FramedSource::isFramedSource() const { return true; }
