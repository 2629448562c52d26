#pragma once
// The base of media sinks: pulls frames from one framed source until it is
// stopped or the source closes, then calls the after-playing function.
// Session thread only.

#include "transport/framework/FramedSource.h"
#include "transport/framework/Medium.h"

class MediaSink : public Medium {
 public:
  static bool lookupByName(UsageEnvironment& env, char const* sinkName, MediaSink*& resultSink);

  typedef void afterPlayingFunc(void* clientData);

  // Refuses a sink that already plays or an incompatible source (result
  // message set); otherwise remembers the source and calls continuePlaying().
  virtual bool startPlaying(MediaSource& source, afterPlayingFunc* afterFunc, void* afterClientData);
  // Stops the source and forgets it; the after-playing function is not called.
  virtual void stopPlaying();

  bool isSink() const override;
  virtual bool isRTPSink() const;

  FramedSource* source() const { return fSource; }

  // The closure function to give getNextFrame(): clientData is the sink.
  static void onSourceClosure(void* clientData);

 protected:
  explicit MediaSink(UsageEnvironment& env);
  // Stops playing.
  ~MediaSink() override;

  virtual bool sourceIsCompatibleWithUs(MediaSource& source);
  // Asks the source for the next frame; false when that cannot be done.
  virtual bool continuePlaying() = 0;
  // The source's input has ended: forget the source and call the
  // after-playing function.
  virtual void onSourceClosure();

  FramedSource* fSource;

 private:
  afterPlayingFunc* fAfterFunc;
  void* fAfterClientData;
};
