#pragma once
// RTSP client for servers behind an HTTP front end: every request travels
// in a POST envelope to the tunnel path on port 80, each on a connection of
// its own, while one persistent connection carries the first PLAY, its
// answer and, over TCP, the interleaved media. The server names the tunnel
// in a "Tunnel:" header, which later PLAY, PAUSE and TEARDOWN requests (and
// SETUP, once known) echo. Every read waits at most 16 seconds.
//
// Threads: as RTSPClient. Calls on one client must not overlap; clients of
// different threads share only the atomic CSeq and cookie counters of this
// class. Over TCP the RTP interface reads the persistent connection in the
// background on the session's loop thread once the first PLAY is answered.

#include <atomic>
#include <cstdint>
#include <string>

#include "transport/framework/Authenticator.h"
#include "transport/framework/Medium.h"
#include "transport/rtsp/RTSPExchange.h"

class MediaSession;
class MediaSubsession;

class HTTPTunnelClient : public Medium {
 public:
  static HTTPTunnelClient* createNew(UsageEnvironment& environment, int verbosityLevel,
                                     char const* applicationName, uint16_t tunnelPort = 0);

  // True with the client when name names a tunnel client.
  static bool lookupByName(UsageEnvironment& environment, char const* name,
                           HTTPTunnelClient*& result);

  // The requests; returned texts are owned by the caller (delete[]).
  char* sendOptions(char const* url);
  char* describeUrl(char const* url, Authenticator* authenticator = nullptr,
                    bool allowKasennaProtocol = false);
  char* describeWithCredentials(char const* url, char const* userName, char const* password);
  bool announceSdp(char const* url, char const* sdpDescription,
                   Authenticator* authenticator = nullptr);
  bool announceWithCredentials(char const* url, char const* sdpDescription,
                               char const* userName, char const* password);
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

  // Outcome of the last DESCRIBE: 0 none, 1 no connection, 2 other failure.
  int lastError() const { return fLastError; }

  // The number after the first "Tunnel: " in text, or -1 without one.
  static int parseTunnelHeader(char const* text);

  virtual bool isHTTPTunnelClient() const;

  int tunnelId() const { return fTunnelId; }
  char const* lastSessionId() const { return fLastSessionId; }

  // For tests only: the front end's port (80) and the read limit (16 s),
  // so that a test needs neither port 80 nor long waits.
  void setTestSeam(uint16_t frontEndPort, int readLimitMs);

 protected:
  HTTPTunnelClient(UsageEnvironment& environment, int verbosityLevel,
                   char const* applicationName, uint16_t tunnelPort);
  ~HTTPTunnelClient() override;

 private:
  bool openConnection(char const* url);
  bool setupHttpTunneling(char const* urlSuffix);
  int connectToFrontEnd(uint16_t port);
  // Sends the request in its envelope: the first PLAY on the persistent
  // connection, everything else on the per-request one.
  bool sendRequest(std::string const& requestText, char const* tag, bool mayEncode = true);
  bool awaitResponse(int socketNum, char const* tag, unsigned& bytesRead, unsigned& statusCode,
                     char*& firstLine, char*& nextLineStart, bool require200);
  bool awaitOk(int socketNum, char const* tag, char*& nextLineStart);
  void takeTunnelId(char const* line);
  unsigned nextCSeq();
  void saveUrl(char const* url);
  std::string authorizationFor(char const* command);
  // prefix + separator + suffix of a subsession, with the base URL as prefix.
  std::string subsessionTarget(MediaSubsession const& subsession, bool sessionUrlOnly);
  char* describe(char const* url, Authenticator* authenticator, bool allowKasennaProtocol,
                 unsigned redirectsFollowed, bool kasennaRetried);
  bool sendSessionRequest(std::string const& requestText, char const* tag, bool readResponse);
  void closePerRequestSocket();
  void closeSockets();
  void reset();

  int fVerbosityLevel;
  uint16_t fTunnelPort;
  char* fUserAgentHeader;
  int fUserAgentHeaderLength;
  int fInputSocketNum;   // the persistent connection
  int fOutputSocketNum;  // the persistent connection (tunnel port: the POST side)
  uint32_t fServerAddress;
  char* fBaseUrl;
  Authenticator fCurrentAuthenticator;
  uint8_t fTCPChannelCounter;
  char* fLastSessionId;
  int fLastError;
  char* fResponseBuffer;
  unsigned fResponseBufferSize;
  int fServerIsKasenna;
  char* fKasennaContentType;
  bool fPlaySent;
  int fPerRequestSocketNum;
  int fTunnelId;
  char fSavedUrl[1024];

  RTSPExchange fExchange;
  unsigned fAwaitedCSeq = 0;
  uint16_t fFrontEndPort = 80;
};
