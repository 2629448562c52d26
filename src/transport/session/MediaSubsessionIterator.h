#pragma once
// Walks the subsessions of a media session in "m=" line order.
// Same thread as the session.

class MediaSession;
class MediaSubsession;

class MediaSubsessionIterator {
 public:
  explicit MediaSubsessionIterator(MediaSession const& session);
  MediaSubsession* next();  // null after the last
  void reset();

 private:
  MediaSession const& fOurSession;
  MediaSubsession* fNextPtr;
};
