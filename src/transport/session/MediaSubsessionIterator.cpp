/*
 * Walks the session's linked list, keeping only a pointer to the subsession due next.
 */
#include "transport/session/MediaSubsessionIterator.h"

#include "transport/session/MediaSession.h"
#include "transport/session/MediaSubsession.h"

MediaSubsessionIterator::MediaSubsessionIterator(MediaSession const& session)
    : fOurSession(session), fNextPtr(session.fSubsessionsHead) {}

MediaSubsession* MediaSubsessionIterator::next() {
  // Once the end is reached, each further call returns null until reset.
  MediaSubsession* result = fNextPtr;
  if (fNextPtr != nullptr) fNextPtr = fNextPtr->fNext;
  return result;
}

void MediaSubsessionIterator::reset() { fNextPtr = fOurSession.fSubsessionsHead; }
