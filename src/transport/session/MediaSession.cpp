/*
 * Builds a session and its linked list of subsessions from SDP text, and frees both again.
 * createNew constructs an empty session and lets initializeWithSDP fill it from the parser's
 * result; the session owns the copied strings and the subsessions. The range getters fall back
 * from the session's own value to those of the list.
 */
#include "transport/session/MediaSession.h"

#include <string>

#include "transport/framework/strDup.h"
#include "transport/session/MediaSubsession.h"
#include "transport/session/SDPParser.h"

namespace {
}  // namespace

MediaSession* MediaSession::createNew(UsageEnvironment& env, char const* sdpDescription) {
  MediaSession* session = new MediaSession(env);
  if (!session->initializeWithSDP(sdpDescription)) {
    // Parsing fails before a field or subsession is set, so the session closed here is still
    // empty.
    Medium::close(session);
    return nullptr;
  }
  return session;
}

bool MediaSession::lookupByName(UsageEnvironment& env, char const* sourceName, MediaSession*& resultSession) {
  resultSession = nullptr;
  Medium* medium = nullptr;
  if (!Medium::lookupByName(env, sourceName, medium)) return false;
  // This check is what makes the static_cast below valid.
  if (!medium->isMediaSession()) {
    env.setResultMsg(sourceName, " is not a 'MediaSession' object");
    return false;
  }
  resultSession = static_cast<MediaSession*>(medium);
  return true;
}

MediaSession::MediaSession(UsageEnvironment& env) : Medium(env) {}

MediaSession::~MediaSession() {
  while (fSubsessionsHead != nullptr) {
    // The link is read first because it lies in the object being deleted.
    MediaSubsession* next = fSubsessionsHead->fNext;
    delete fSubsessionsHead;
    fSubsessionsHead = next;
  }
  delete[] fSessionName;
  delete[] fSessionDescription;
  delete[] fControlPath;
  delete[] fConnectionEndpointName;
  delete[] fMediaSessionType;
}

bool MediaSession::isMediaSession() const { return true; }

bool MediaSession::initializeWithSDP(char const* sdpDescription) {
  if (sdpDescription == nullptr) {
    envir().setResultMsg("No SDP description was given");
    return false;
  }
  SDPSessionDescription description;
  std::string error;
  if (!SDPParser::parse(sdpDescription, description, error)) {
    envir().setResultMsg(error.c_str());
    return false;
  }
  fSessionName = copyOrNull(description.sessionName);
  fSessionDescription = copyOrNull(description.sessionDescription);
  fControlPath = copyOrNull(description.controlPath);
  fConnectionEndpointName = copyOrNull(description.connectionEndpointName);
  fMediaSessionType = copyOrNull(description.mediaSessionType);
  fPlayStartTime = description.playStartTime;
  fPlayEndTime = description.playEndTime;
  for (SDPMediaDescription const& media : description.media) {
    MediaSubsession* subsession = new MediaSubsession(*this, media);
    // An empty tail means an empty list; appending at the tail keeps the order of the "m=" lines.
    if (fSubsessionsTail == nullptr) fSubsessionsHead = subsession;
    else fSubsessionsTail->fNext = subsession;
    fSubsessionsTail = subsession;
  }
  return true;
}

double MediaSession::playStartTime() const {
  // A session start of 0 counts as not given.
  if (fPlayStartTime > 0.0) return fPlayStartTime;
  double result = 0.0;
  for (MediaSubsession* s = fSubsessionsHead; s != nullptr; s = s->fNext) {
    if (s->playStartTime() > result) result = s->playStartTime();
  }
  return result;
}

double MediaSession::playEndTime() const {
  // An end of 0 means none or open. With no session end and subsessions ending at 10 and 12.5, the
  // result is 12.5.
  if (fPlayEndTime > 0.0) return fPlayEndTime;
  double result = 0.0;
  for (MediaSubsession* s = fSubsessionsHead; s != nullptr; s = s->fNext) {
    if (s->playEndTime() > result) result = s->playEndTime();
  }
  return result;
}
