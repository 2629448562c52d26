#pragma once
// RTSP client for servers behind an HTTP front end: every request travels
// in a POST envelope to the tunnel path on port 80, each on a connection of
// its own, while one persistent connection carries the first PLAY, its
// answer and, over TCP, the interleaved media. The server names the tunnel
// in a "Tunnel:" header, which later PLAY, PAUSE and TEARDOWN requests (and
// SETUP, once known) echo. Every answer must come within 16 seconds.
//
// Threads: requests of different threads are made one at a time (the
// request lock); clients share only the atomic CSeq and cookie counters of
// this class. Over TCP the RTP interface reads the persistent connection in the
// background on the session's loop thread once the first PLAY is answered.

#include <atomic>
#include <cstdint>
#include <string>

#include "transport/framework/Authenticator.h"
#include "transport/rtsp/RTSPClientBase.h"
#include "transport/rtsp/RTSPExchange.h"

class MediaSession;
class MediaSubsession;

class HTTPTunnelClient : public RTSPClientBase {
 public:
  static HTTPTunnelClient* createNew(UsageEnvironment& environment, int verbosityLevel,
                                     char const* applicationName, uint16_t tunnelPort = 0);

  // True with the client when name names a tunnel client.
  static bool lookupByName(UsageEnvironment& environment, char const* name,
                           HTTPTunnelClient*& result);

  // OPTIONS, DESCRIBE and ANNOUNCE: RTSPClientBase.
  bool setupSubsession(MediaSubsession& subsession, bool streamOutgoing = false,
                       bool streamUsingTCP = false);
  bool playSession(MediaSession& session, float start = 0.0f, float end = -1.0f,
                   float scale = 1.0f);
  bool playSubsession(MediaSubsession& subsession, float start = 0.0f, float end = -1.0f,
                      float scale = 1.0f, bool bareUrl = false);
  // The session forms name the base URL.
  bool pauseSession();
  bool pauseSubsession(MediaSubsession& subsession);
  bool recordSubsession(MediaSubsession& subsession);
  bool setSessionParameter(MediaSession& session, char const* parameterName,
                           char const* parameterValue);
  bool teardownSession();
  bool teardownSubsession(MediaSubsession& subsession);

  // The number after the first "Tunnel: " in text, or -1 without one.
  static int parseTunnelHeader(char const* text);

  virtual bool isHTTPTunnelClient() const;

  int tunnelId() const { return fTunnelId; }

  // For tests only: the front end's port (80) and the read limit (16 s),
  // so that a test needs neither port 80 nor long waits.
  void setTestSeam(uint16_t frontEndPort, int readLimitMs);

 protected:
  HTTPTunnelClient(UsageEnvironment& environment, int verbosityLevel,
                   char const* applicationName, uint16_t tunnelPort);
  ~HTTPTunnelClient() override;

 private:
  // The connections, the envelope and the Tunnel header, for the request
  // flow. Every request but the first PLAY goes on a per-request
  // connection to the saved URL; the first PLAY and every PLAY's answer go
  // on the persistent connection.
  bool openFor(char const* url) override;
  char const* reconnectUrl(char const* command) override;
  void noteRequestUrl(char const* url) override;
  bool sendText(std::string const& request, char const* command) override;
  int answerSocket(char const* command) override;
  void requestDone() override { closePerRequestSocket(); }
  void answerLine(char const* line) override;
  std::string setupTunnelHeader() override;
  std::string tunnelled(std::string request) override;

  bool setupHttpTunneling(char const* urlSuffix);
  int connectToFrontEnd(uint16_t port);
  void closePerRequestSocket();

  int fVerbosityLevel;
  uint16_t fTunnelPort;
  int fPerRequestSocketNum;
  int fTunnelId;
  // The URL of the last DESCRIBE or OPTIONS, whole.
  std::string fSavedUrl;
  uint16_t fFrontEndPort = 80;
};
