#pragma once
// A media session built from a session description: the session-level
// fields (control path, range, scale) and one MediaSubsession per "m=" line
// of a transport this client receives. The RTSP client reads and writes the
// fields; the media engine initiates the audio and video subsessions.
// Runs on the thread that owns the environment's session.

#include "transport/framework/Medium.h"

class MediaSubsession;

class MediaSession : public Medium {
 public:
  // Null with the reason as the result message when the text is not a
  // session description.
  static MediaSession* createNew(UsageEnvironment& env, char const* sdpDescription);
  static bool lookupByName(UsageEnvironment& env, char const* sourceName, MediaSession*& resultSession);

  bool hasSubsessions() const { return fSubsessionsHead != nullptr; }
  char const* sessionName() const { return fSessionName; }
  char const* sessionDescription() const { return fSessionDescription; }
  char const* controlPath() const { return fControlPath; }
  char const* connectionEndpointName() const { return fConnectionEndpointName; }
  char const* mediaSessionType() const { return fMediaSessionType; }
  // The session's "a=range", else the widest range of its subsessions.
  double playStartTime() const;
  double playEndTime() const;
  float& scale() { return fScale; }
  float scale() const { return fScale; }

  bool isMediaSession() const override;

 protected:
  explicit MediaSession(UsageEnvironment& env);
  ~MediaSession() override;

 private:
  friend class MediaSubsessionIterator;
  bool initializeWithSDP(char const* sdpDescription);

  char* fSessionName = nullptr;
  char* fSessionDescription = nullptr;
  char* fControlPath = nullptr;
  char* fConnectionEndpointName = nullptr;
  char* fMediaSessionType = nullptr;
  double fPlayStartTime = 0.0;
  double fPlayEndTime = 0.0;
  float fScale = 1.0f;
  MediaSubsession* fSubsessionsHead = nullptr;
  MediaSubsession* fSubsessionsTail = nullptr;
};
