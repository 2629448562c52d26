/*
 * Finds a source among the environment's named media and gives the base answers to the type
 * queries, which subclasses override to announce a narrower kind.
 */
#include "framework/MediaSource.h"

MediaSource::MediaSource(UsageEnvironment& env) : Medium(env) {}

MediaSource::~MediaSource() = default;

bool MediaSource::lookupByName(UsageEnvironment& env, char const* sourceName, MediaSource*& resultSource) {
  resultSource = nullptr;
  Medium* medium;
  if (!Medium::lookupByName(env, sourceName, medium)) return false;
  if (!medium->isSource()) {
    env.setResultMsg(sourceName, " is not a media source");
    return false;
  }
  // The cast is unchecked: it relies on isSource() being true only for classes derived from
  // MediaSource.
  resultSource = static_cast<MediaSource*>(medium);
  return true;
}

void MediaSource::getAttributes() const { envir().setResultMsg(""); }

bool MediaSource::isSource() const { return true; }
bool MediaSource::isFramedSource() const { return false; }
bool MediaSource::isRTPSource() const { return false; }
