#pragma once
// A source that delivers one frame per request into a buffer the caller
// supplies, then calls the caller's completion; when its input ends it calls
// the caller's closure function instead. Session thread only.

#include <sys/time.h>

#include "transport/framework/MediaSource.h"

class FramedSource : public MediaSource {
 public:
  static bool lookupByName(UsageEnvironment& env, char const* sourceName, FramedSource*& resultSource);

  typedef void afterGettingFunc(void* clientData, unsigned frameSize, unsigned numTruncatedBytes,
                                struct timeval presentationTime, unsigned durationInMicroseconds);
  typedef void onCloseFunc(void* clientData);
  // A requester whose buffer can grow: asked for room for `needed` bytes in
  // all by a frame that does not fit, it gives a larger buffer that holds
  // the `kept` bytes already written at the start of the old one (the old
  // one is not used again), or false.
  typedef bool growBufferFunc(void* clientData, unsigned needed, unsigned kept, unsigned char*& buffer,
                              unsigned& size);

  // Asks for the next frame into [to, to + maxSize). One request at a time:
  // a second request before the first completes is a programming error.
  // With `growBuffer`, a frame too large for the buffer may ask for a
  // larger one during this request.
  void getNextFrame(unsigned char* to, unsigned maxSize, afterGettingFunc* afterGettingFunc,
                    void* afterGettingClientData, onCloseFunc* onCloseFunc, void* onCloseClientData,
                    growBufferFunc* growBuffer = nullptr, void* growBufferClientData = nullptr);

  // The closure function to pass on: clientData is the FramedSource.
  static void handleClosure(void* clientData);
  // Stops getting frames (as stopGettingFrames) and then tells the
  // requester that the input closed.
  void handleClosure();

  // Abandons the current request; the completion will not be called.
  void stopGettingFrames();

  // The largest frame this source delivers, 0 when unknown.
  virtual unsigned maxFrameSize() const;

  bool isCurrentlyAwaitingData() const { return fIsCurrentlyAwaitingData; }

  // Completes the current request with fFrameSize, fNumTruncatedBytes,
  // fPresentationTime and fDurationInMicroseconds; subclasses call it when
  // the frame is in place.
  static void afterGetting(FramedSource* source);

  bool isFramedSource() const override;

 protected:
  explicit FramedSource(UsageEnvironment& env);
  ~FramedSource() override;

  // Fetches the next frame into fTo (at most fMaxSize bytes), then calls afterGetting.
  virtual void doGetNextFrame() = 0;
  virtual void doStopGettingFrames();
  // Asks the requester for a buffer of `needed` bytes in all that keeps the
  // `kept` bytes written at `buffer` so far; false when it has none (or
  // gave no more room). On true, buffer and size describe the new one.
  bool growRequestBuffer(unsigned needed, unsigned kept, unsigned char*& buffer, unsigned& size);

  // The current request.
  unsigned char* fTo;
  unsigned fMaxSize;
  unsigned fFrameSize;
  unsigned fNumTruncatedBytes;
  struct timeval fPresentationTime;
  unsigned fDurationInMicroseconds;

 private:
  afterGettingFunc* fAfterGettingFunc;
  void* fAfterGettingClientData;
  onCloseFunc* fOnCloseFunc;
  void* fOnCloseClientData;
  growBufferFunc* fGrowBufferFunc = nullptr;
  void* fGrowBufferClientData = nullptr;
  bool fIsCurrentlyAwaitingData;
};
