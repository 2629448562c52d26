#pragma once
// Synchronous RTSP/1.0 client: every request is written and its response
// read on the calling thread, which blocks until the exchange is over (an
// answer, with whatever comes before it, within 16 seconds).
//
// Threads: one client is driven by its session's open/loop thread (DESCRIBE,
// SETUP, the first PLAY, TEARDOWN) and by host threads (PAUSE, SET_PARAMETER,
// a resumed PLAY). Requests of different threads are serialised by the
// client's own lock. Clients of different sessions run concurrently and
// share only the atomic CSeq and cookie counters.
//
// Requests and interleaved media on one TCP connection:
// - Requests are written whole under the connection's write lock
//   (StreamSocketIO), the same lock the interleaved RTP/RTCP sender holds, so
//   a request and a frame never mix on the wire.
// - Once a SETUP over TCP has assigned channels, the RTP interface reads the
//   connection in the background on the loop thread. From then on PAUSE and
//   TEARDOWN leave their responses unread, and so do the session PLAY and
//   SET_PARAMETER after the first session PLAY. The background reader
//   passes over what is left unread. Before the first PLAY their answers
//   are read, which only the thread that set the channels up (the session's
//   loop thread, not in its background reader while it runs a request) may
//   do: made on another thread, such a request is handed to the loop thread
//   through an event trigger and the call returns at once. The loop thread
//   sends what was handed over before its own next request. SETUP, RECORD
//   and a subsession PLAY always read theirs, so they belong on the loop
//   thread.
// - A thread that sends requests while holding a lock must not wait for the
//   loop thread, which may itself need that lock for its own request; the
//   loop thread takes no other lock while it holds the client's.
// - Responses are matched by CSeq: a response whose CSeq is not that of the
//   request just sent (one left unread earlier) is skipped with its body, so
//   it is never taken for the current request's answer.
// - Interleaved frames met before a response are read whole and discarded.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <pthread.h>

#include <string>

#include "transport/eventloop/TaskScheduler.h"
#include "transport/framework/Authenticator.h"
#include "transport/framework/GroupsockHelper.h"
#include "transport/rtp/RTCPInstance.h"
#include "transport/rtp/RTPSource.h"
#include "transport/rtsp/RTSPClientText.h"
#include "transport/rtsp/RTSPClientBase.h"
#include "transport/rtsp/RTSPExchange.h"

class MediaSession;
class NetAddress;

class RTSPClient : public RTSPClientBase {
 public:
  static RTSPClient* createNew(UsageEnvironment& environment, int verbosityLevel,
                               char const* applicationName, uint16_t tunnelPort = 0);

  // True with the client when name names an RTSP client.
  static bool lookupByName(UsageEnvironment& environment, char const* name,
                           RTSPClient*& result);

  // OPTIONS, DESCRIBE and ANNOUNCE: RTSPClientBase.

  // The session requests. They are generic over the media-session classes,
  // which belong to the layer above this one, and are instantiated where
  // those classes are known; the work is done by the non-generic cores below.
  template <class Subsession>
  bool setupSubsession(Subsession& subsession, bool streamOutgoing = false,
                       bool streamUsingTCP = false);
  template <class Session>
  bool playSession(Session& session, float start = 0.0f, float end = -1.0f, float scale = 1.0f);
  template <class Subsession>
  bool playSubsession(Subsession& subsession, float start = 0.0f, float end = -1.0f,
                      float scale = 1.0f, bool bareUrl = false);
  template <class Session>
  bool pauseSession(Session& session);
  template <class Subsession>
  bool pauseSubsession(Subsession& subsession);
  template <class Subsession>
  bool recordSubsession(Subsession& subsession);
  bool setSessionParameter(MediaSession& session, char const* parameterName,
                           char const* parameterValue);
  template <class Session>
  bool teardownSession(Session& session);
  template <class Subsession>
  bool teardownSubsession(Subsession& subsession);

  // Host address, port and the rest of the URL (pointing into url).
  static bool parseRtspUrl(UsageEnvironment& environment, char const* url, NetAddress& address,
                           uint16_t& port, char const** urlSuffix = nullptr);
  // User name and password (new texts, delete[]) from a URL's user information.
  static bool parseUrlCredentials(char const* url, char*& userName, char*& password);

  bool isRTSPClient() const override;

  int socketNum() const { return fConnection.input; }

  // Any thread: from now on no wait of this client blocks. A connect, a
  // send waiting for room or a response wait in progress ends at once,
  // failing; later requests are
  // still written but their answers not awaited (a TEARDOWN is sent, the
  // server's silence costs nothing).
  void cancelWaits();

 protected:
  RTSPClient(UsageEnvironment& environment, char const* applicationName, uint16_t tunnelPort);
  ~RTSPClient() override;

 private:
  using Target = RTSPExchange::Target;
  using SetupAnswer = RTSPExchange::SetupAnswer;

  // The connection and sending, for the request flow.
  bool openFor(char const* url) override;
  bool sendText(std::string const& request, char const* command) override;
  int answerSocket(char const* command) override;
  void channelsAssigned() override;
  bool readsMediaConnection() const override;

  bool connectUnlessCancelled(struct sockaddr_in const& to);
  bool setupHttpTunneling(char const* urlSuffix);
  bool sendRequest(char const* requestText, char const* tag, bool mayEncode);
  template <class Subsession>
  static Target targetOf(Subsession const& subsession) {
    return Target{subsession.parentSession().controlPath(), subsession.controlPath()};
  }

  bool setupCore(Target const& target, char const* protocolName, unsigned clientPort,
                 uint32_t endpointAddress, bool streamOutgoing, bool streamUsingTCP,
                 SetupAnswer& answer);
  bool playSessionCore(char const* sessionControlPath, float& sessionScale, float start,
                       float end, float scale);
  bool playSubsessionCore(Target const& target, char const* sessionId, float& subsessionScale,
                          float start, float end, float scale, bool bareUrl,
                          RTSPClientText::RtpInfo& info);
  bool pauseCore(char const* sessionControlPath);
  bool pauseSubsessionCore(Target const& target, char const* sessionId);
  bool recordSubsessionCore(Target const& target, char const* sessionId);
  bool teardownCore(char const* sessionControlPath);
  bool teardownSubsessionCore(Target const& target, char const* sessionId);
  // The unicast IPv4 source a SETUP answer names, or 0.
  static uint32_t announcedSource(RTSPClientText::Transport const& transport);

  // A session request whose answer must be read, made off the loop thread
  // over TCP: it is handed to the loop thread, which sends it and reads the
  // answer; the caller does not wait (it may hold a lock the loop needs).
  bool answerNeedsTheLoop() const;
  void handToTheLoop(std::function<void()> request);
  static void handedOverRequestsTriggered(void* clientData);
  // On the loop thread: sends the requests handed over, oldest first.
  void runHandedOverRequests();

  uint16_t fTunnelPort;
  // Signalled by cancelWaits; every wait of the client watches it.
  int fCancelFd;
  std::atomic<bool> fCancelled{false};

  // The thread that assigned the TCP channels: the session's loop thread.
  pthread_t fChannelThread{};

  std::mutex fHandedOverMutex;
  std::deque<std::function<void()>> fHandedOver;
  EventTriggerId fHandedOverTrigger = 0;
  // Set on the loop thread while it sends the requests handed over.
  bool fRunningHandedOver = false;
};

// ---- The session requests' generic parts ---------------------------------

template <class Subsession>
bool RTSPClient::setupSubsession(Subsession& subsession, bool streamOutgoing,
                                 bool streamUsingTCP) {
  SetupAnswer answer;
  if (!setupCore(targetOf(subsession), subsession.protocolName(), subsession.clientPortNum(),
                 subsession.connectionEndpointAddress(), streamOutgoing, streamUsingTCP, answer))
    return false;
  uint32_t server = fConnection.serverAddress;
  RTSPExchange::applySetup(subsession, answer, streamUsingTCP, fConnection.input, server);
  // Datagrams on the subsession's ports now count only from the server (a
  // multicast group may have other senders).
  if (!IsMulticastAddress(subsession.connectionEndpointAddress())) {
    uint32_t announced = announcedSource(answer.transport);
    if (subsession.rtpSource() != nullptr)
      subsession.rtpSource()->rtpInterface().setAcceptedSources(server, announced);
    if (subsession.rtcpInstance() != nullptr)
      subsession.rtcpInstance()->rtcpInterface().setAcceptedSources(server, announced);
  }
  return true;
}

template <class Session>
bool RTSPClient::playSession(Session& session, float start, float end, float scale) {
  return playSessionCore(session.controlPath(), session.scale(), start, end, scale);
}

template <class Subsession>
bool RTSPClient::playSubsession(Subsession& subsession, float start, float end, float scale,
                                bool bareUrl) {
  RTSPClientText::RtpInfo info;
  if (!playSubsessionCore(targetOf(subsession), subsession.sessionId, subsession.scale(), start,
                          end, scale, bareUrl, info))
    return false;
  if (info.hasTrackId) subsession.rtpInfo.trackId = info.trackId;
  if (info.hasSeq) subsession.rtpInfo.seqNum = info.seq;
  if (info.hasTimestamp) subsession.rtpInfo.timestamp = info.timestamp;
  return true;
}

template <class Session>
bool RTSPClient::pauseSession(Session& session) {
  return pauseCore(session.controlPath());
}

template <class Subsession>
bool RTSPClient::pauseSubsession(Subsession& subsession) {
  return pauseSubsessionCore(targetOf(subsession), subsession.sessionId);
}

template <class Subsession>
bool RTSPClient::recordSubsession(Subsession& subsession) {
  return recordSubsessionCore(targetOf(subsession), subsession.sessionId);
}

template <class Session>
bool RTSPClient::teardownSession(Session& session) {
  return teardownCore(session.controlPath());
}

template <class Subsession>
bool RTSPClient::teardownSubsession(Subsession& subsession) {
  if (!teardownSubsessionCore(targetOf(subsession), subsession.sessionId)) return false;
  RTSPExchange::replaceText(subsession.sessionId, nullptr);
  return true;
}
