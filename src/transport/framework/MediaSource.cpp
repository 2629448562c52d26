/*
 * Supplies the defaults for sources: isSource is true, the narrower predicates stay false until a
 * subclass overrides them, and lookupByName uses isSource to reject other media.
 */
#include "transport/framework/MediaSource.h"

MediaSource::MediaSource(UsageEnvironment& env) : Medium(env) {}

MediaSource::~MediaSource() = default;

bool MediaSource::lookupByName(UsageEnvironment& env, char const* sourceName, MediaSource*& resultSource) {
  return lookupByNameOfKind(env, sourceName, resultSource, [](Medium const& m) { return m.isSource(); },
                            " is not a media source");
}

// Setting an empty text also replaces whatever message an earlier call left.
void MediaSource::getAttributes() const { envir().setResultMsg(""); }

bool MediaSource::isSource() const { return true; }
bool MediaSource::isFramedSource() const { return false; }
bool MediaSource::isRTPSource() const { return false; }
