/*
 * Runs the playing state of a sink, where a non-null fSource means it is playing. startPlaying
 * records the source and the after-playing function, then continuePlaying requests frames. Playing
 * ends either through stopPlaying, which drops the function uncalled, or through onSourceClosure,
 * which calls it.
 */
#include "transport/framework/MediaSink.h"

MediaSink::MediaSink(UsageEnvironment& env)
    : Medium(env), fSource(nullptr), fAfterFunc(nullptr), fAfterClientData(nullptr) {}

// The qualified name fixes the call to this class's version; a subclass's part is already
// destroyed here.
MediaSink::~MediaSink() { MediaSink::stopPlaying(); }

bool MediaSink::lookupByName(UsageEnvironment& env, char const* sinkName, MediaSink*& resultSink) {
  return lookupByNameOfKind(env, sinkName, resultSink, [](Medium const& m) { return m.isSink(); },
                            " is not a media sink");
}

bool MediaSink::sourceIsCompatibleWithUs(MediaSource& source) { return source.isFramedSource(); }

bool MediaSink::startPlaying(MediaSource& source, afterPlayingFunc* afterFunc, void* afterClientData) {
  if (fSource != nullptr) {
    envir().setResultMsg("This sink is already being played");
    return false;
  }
  if (!sourceIsCompatibleWithUs(source)) {
    envir().setResultMsg("MediaSink::startPlaying(): source is not compatible!");
    return false;
  }
  // The cast relies on sourceIsCompatibleWithUs, so an override must still accept framed sources
  // only.
  fSource = static_cast<FramedSource*>(&source);
  fAfterFunc = afterFunc;
  fAfterClientData = afterClientData;
  return continuePlaying();
}

void MediaSink::stopPlaying() {
  if (fSource != nullptr) fSource->stopGettingFrames();
  envir().taskScheduler().unscheduleDelayedTask(nextTask());
  fSource = nullptr;
  fAfterFunc = nullptr;
}

void MediaSink::onSourceClosure(void* clientData) { static_cast<MediaSink*>(clientData)->onSourceClosure(); }

void MediaSink::onSourceClosure() {
  envir().taskScheduler().unscheduleDelayedTask(nextTask());
  // Cleared before the call below, because startPlaying refuses while a source is set and the
  // function may want to start this sink again.
  fSource = nullptr;
  // The function may delete this sink: nothing after the call.
  if (fAfterFunc != nullptr) (*fAfterFunc)(fAfterClientData);
}

bool MediaSink::isSink() const { return true; }
bool MediaSink::isRTPSink() const { return false; }
