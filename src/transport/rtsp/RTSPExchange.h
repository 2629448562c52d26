#pragma once
// The request flow shared by the RTSP client and the HTTP tunnel client:
// building each request, sending it, reading its answer, authenticating,
// retrying with credentials, following redirections, and the request state
// both keep (base URL, session, authenticator, channels, CSeq). What differs
// between the two clients (the connections, the HTTP envelope, which socket
// an answer comes on, the Tunnel header) they supply as a Carrier.
//
// Reading: a response header goes into the exchange's response buffer
// (interleaved frames before it dropped and counted; frames, header and
// body within one budget of 16 seconds), responses to earlier requests are
// skipped by CSeq; then the status line, a DESCRIBE body, the Authorization header and
// challenge. Result messages go to the environment; log lines too, when
// logging is on.
//
// Threads: used by one thread at a time, the one running the client's
// request (the client serialises its requests); playSent() may be read from
// any thread.

#include <atomic>
#include <cstdint>
#include <cstddef>
#include <string>
#include <vector>

#include "transport/eventloop/UsageEnvironment.h"
#include "transport/framework/Authenticator.h"
#include "transport/framework/GroupsockHelper.h"
#include "transport/rtp/RTCPInstance.h"
#include "transport/rtp/RTPSource.h"
#include "transport/rtsp/RTSPClientText.h"

class RTSPExchange {
 public:
  // What a client supplies to the flow. Called on the thread running the
  // request.
  class Carrier {
   public:
    // Connects for a first request to url (OPTIONS, DESCRIBE, ANNOUNCE); on
    // failure false with a result message, the connections closed again.
    virtual bool openFor(char const* url) = 0;
    // The URL a later request connects to before it is sent, or null when
    // it goes on a connection that is already open.
    virtual char const* reconnectUrl(char const* /*command*/) { return nullptr; }
    // The URL an OPTIONS or a DESCRIBE asks about.
    virtual void noteRequestUrl(char const* /*url*/) {}
    virtual bool sendText(std::string const& request, char const* command) = 0;
    // Where the answer to command arrives.
    virtual int answerSocket(char const* command) = 0;
    // Every request ends with this, answered or not.
    virtual void requestDone() {}
    // Every connection closed and the server forgotten.
    virtual void dropConnections() = 0;
    virtual uint32_t serverAddress() const = 0;
    // Each header line of an OPTIONS, DESCRIBE or SETUP answer.
    virtual void answerLine(char const* /*line*/) {}
    // Added to a SETUP's Session header, and put into PLAY, PAUSE and
    // TEARDOWN requests.
    virtual std::string setupTunnelHeader() { return {}; }
    virtual std::string tunnelled(std::string request) { return request; }
    // A SETUP over TCP has assigned channels.
    virtual void channelsAssigned() {}
    // False on a thread that must leave the media connection to the
    // background reader (answers arriving there are then left unread).
    virtual bool readsMediaConnection() const { return true; }

   protected:
    ~Carrier() = default;
  };

  // A client's persistent connection: input carries the answers and the
  // interleaved media, output the requests (the same socket unless the
  // requests are tunnelled over HTTP).
  struct Connection {
    int input = -1;
    int output = -1;
    uint32_t serverAddress = 0;
    // Both sockets closed; the server's address is kept.
    void close();
    // Closed, and the server forgotten.
    void drop() {
      close();
      serverAddress = 0;
    }
  };

  // Where the clients' requests and answers differ in form.
  struct Manner {
    // Put before the status line of a refused DESCRIBE in the result message.
    char const* describeRefusal = "";
    // A DESCRIBE answer's Content-Base replaces the base URL.
    bool takesContentBase = true;
    // SETUP answers are read with the older Transport parser.
    bool olderTransport = false;
    // The answer to a SET_PARAMETER arrives on the media connection.
    bool parameterAnswerOnMediaConnection = true;
  };

  // The user agent header line is kept as given; cseqCounter is the
  // process-wide counter of the client's kind, incremented before use.
  RTSPExchange(UsageEnvironment& environment, Carrier& carrier, Manner const& manner,
               std::atomic<unsigned>& cseqCounter, std::string userAgentHeader, bool logging);
  ~RTSPExchange();
  RTSPExchange(RTSPExchange const&) = delete;
  RTSPExchange& operator=(RTSPExchange const&) = delete;

  // An answer (the interleaved frames before it, its header and a body it
  // carries, a DESCRIBE body too) comes within this (16 seconds) or the
  // read fails. Tests may shorten it.
  static constexpr int kReadLimitMs = 16000;
  void setReadLimitMs(int limitMs) { fReadLimitMs = limitMs; }
  // A descriptor that, once readable, ends every read at once (failing with
  // ECANCELED); -1 for none.
  void setCancelFd(int fd) { fCancelFd = fd; }
  static int64_t nowMs();

  // ---- The requests ------------------------------------------------------
  // Returned texts are owned by the caller (delete[]).

  // The value of the answer's last "Public: " header, or null.
  char* options(char const* url);
  // The media description, or null. Credentials in the URL are tried when
  // no authenticator is given; redirections are followed (at most 10).
  char* describe(char const* url, Authenticator* authenticator, bool allowKasennaProtocol);
  char* describeWithCredentials(char const* url, char const* userName, char const* password);
  bool announce(char const* url, char const* sdpDescription, Authenticator* authenticator);
  bool announceWithCredentials(char const* url, char const* sdpDescription,
                               char const* userName, char const* password);

  // Where a subsession's requests go: its session's and its own control
  // path. A null session control path stands for the base URL.
  struct Target {
    char const* sessionControlPath;
    char const* controlPath;
  };
  struct SetupAnswer {
    std::string sessionId;
    RTSPClientText::Transport transport;
  };
  bool setup(Target const& target, char const* protocolName, unsigned clientPort,
             uint32_t endpointAddress, bool streamOutgoing, bool streamUsingTCP,
             SetupAnswer& answer);
  bool playSession(char const* sessionControlPath, float& sessionScale, float start, float end,
                   float scale);
  bool playSubsession(Target const& target, char const* sessionId, float& subsessionScale,
                      float start, float end, float scale, bool bareUrl,
                      RTSPClientText::RtpInfo& info);
  bool pauseSession(char const* sessionControlPath);
  bool pauseSubsession(Target const& target, char const* sessionId);
  bool recordSubsession(Target const& target, char const* sessionId);
  bool setParameter(char const* parameterName, char const* parameterValue);
  bool teardownSession(char const* sessionControlPath);
  bool teardownSubsession(Target const& target, char const* sessionId);

  // A SETUP's answer given to the subsession: its session, server ports or
  // channels, and where its RTP and RTCP travel.
  template <class Subsession>
  static void applySetup(Subsession& subsession, SetupAnswer const& answer, bool streamUsingTCP,
                         int mediaSocket, uint32_t serverAddress);

  // Connections closed, base URL, authenticator and session forgotten.
  void reset();

  // Outcome of the last DESCRIBE: 0 none, 1 no connection, 2 other failure.
  int lastError() const { return fLastError; }
  char const* lastSessionId() const { return fLastSessionId; }
  bool channelsAssigned() const { return fTCPChannelCounter != 0; }
  bool playSent() const { return fPlaySent; }
  std::string const& userAgentHeader() const { return fUserAgentHeader; }

  static void replaceText(char*& field, std::string const* value);
  // The session cookie of an HTTP tunnel's GET and POST: 23 hex digits from
  // the time and the caller's counter value.
  static std::string tunnelCookie(unsigned counter);

  // ---- Reading -----------------------------------------------------------

  // Bytes read before deadlineMs: > 0; 0 on time-out or end of stream
  // (errno ETIMEDOUT or ECONNRESET), < 0 on error.
  int readSome(int socketNum, char* buffer, unsigned size, int64_t deadlineMs);

  // One header into start; its length, 0 on failure. start is moved past
  // leading CR and LF bytes.
  unsigned readResponseHeader(int socketNum, char*& start, unsigned bufferSize);

  // The CSeq of a request sent without reading its answer.
  void noteUnread(unsigned cseq);

  // Reads the response to the request with awaitedCSeq (0: take the first
  // one), all within one read limit. A response carrying the CSeq of a
  // request noted as unread is skipped with its body, and so is one
  // carrying the CSeq of an earlier request already answered (a repeated
  // answer) as long as the server's answers have carried their requests'
  // CSeqs; any other is the awaited one, whatever its CSeq (cameras answer
  // with constant or wrong ones). With skipItsBody, the body the answer's
  // Content-Length announces is read and dropped.
  bool awaitResponse(int socketNum, unsigned awaitedCSeq, char const* tag, unsigned& bytesRead,
                     unsigned& statusCode, char*& firstLine, char*& nextLineStart,
                     bool require200);
  bool awaitResponse(int socketNum, unsigned awaitedCSeq, char const* tag, bool skipItsBody,
                     unsigned& bytesRead, unsigned& statusCode, char*& firstLine,
                     char*& nextLineStart, bool require200);

  // The DESCRIBE body of contentLength bytes after the header, read into
  // bodyStart (room bytes free there), NUL bytes removed.
  bool readDescription(int socketNum, char* bodyStart, unsigned room, long long contentLength,
                       std::string& description);

  static char* nextLine(char* lineStart);
  // The line at cursor (null at the end); cursor moves to the next one.
  static char* takeNextLine(char*& cursor);
  bool parseStatusCode(char const* line, unsigned& statusCode);

  // An owned text (delete[]), possibly empty.
  static char* authorizationHeader(Authenticator* authenticator, char const* command,
                                   char const* url);
  static void takeAuthChallenge(unsigned statusCode, char*& nextLineStart,
                                Authenticator* authenticator);

  // A request made with the credentials and, when the server's challenge
  // filled their realm, once more; current takes them only after a
  // successful retry.
  template <class Result, class Attempt>
  static Result withCredentials(char const* userName, char const* password,
                                Authenticator& current, Attempt attempt) {
    Authenticator local;
    local.setUsernameAndPassword(userName, password);
    Result result = attempt(&local);
    if (!result && local.realm() != nullptr) {
      result = attempt(&local);
      if (result) current = local;
    }
    return result;
  }

  // A Kasenna server's media description: converted into SDP in place, or
  // the server wants the DESCRIBE again with its own protocol allowed
  // (askAgain; failed with a result message when it did so before).
  enum class Kasenna { none, converted, askAgain, failed };
  Kasenna convertKasenna(bool serverIsKasenna, bool askedBefore, std::string& description,
                         char*& contentType, uint32_t serverAddress, char const* url);

  // Result message built from outside text: credentials masked.
  void setMaskedResultMsg(char const* msg1, char const* msg2 = "", char const* msg3 = "");

 private:
  // What one DESCRIBE came to; a redirection or a second DESCRIBE is made
  // by the caller once the first one's connection is done.
  enum class DescribeStep { failed, described, redirected, askAgain };
  char* describeFollowing(char const* url, Authenticator* authenticator,
                          bool allowKasennaProtocol, unsigned redirectsFollowed,
                          bool kasennaRetried);
  DescribeStep describeOnce(char const* url, Authenticator* authenticator,
                            bool allowKasennaProtocol, unsigned redirectsFollowed,
                            bool kasennaRetried, std::string& description, std::string& next);
  // The base URL set to url and a connection opened for it.
  bool connect(char const* url);
  // The connection a later request needs.
  bool reconnect(char const* command);
  unsigned nextCSeq();
  bool send(std::string const& request, char const* command);
  bool await(char const* command, unsigned& bytesRead, unsigned& statusCode, char*& firstLine,
             char*& nextLineStart, bool require200);
  // Awaits a 200 response; nextLineStart is its first header line.
  bool awaitOk(char const* command, char*& nextLineStart);
  // Sends a request that needs a session, reading its response or not.
  bool sessionRequest(std::string const& request, char const* command, bool readResponse);
  bool noSession(char const* sessionId);
  // The Authorization header of the current authenticator for the base URL.
  std::string authorizationFor(char const* command);
  // The session URL: the session's control path unless it is absent or "*".
  std::string_view sessionUrl(char const* sessionControlPath) const;
  std::string subsessionTarget(Target const& target, bool sessionUrlOnly) const;

  // CSeqs of unread requests kept for recognising their answers; older
  // ones are forgotten.
  static constexpr size_t kMaxUnreadCSeqs = 64;
  bool takeUnread(unsigned cseq);
  // Whether one of the last requests sent carried cseq.
  bool wasSent(unsigned cseq) const;
  bool readByte(int socketNum, char& c, int64_t deadlineMs);
  bool skipBody(int socketNum, char const* header, int64_t deadlineMs);
  // One header within deadlineMs, interleaved frames before it dropped and
  // counted.
  unsigned readResponseHeader(int socketNum, char*& start, unsigned bufferSize,
                              int64_t deadlineMs);
  // For one wait: the frames dropped are counted from zero, and the count
  // beyond the first (which is told as it comes) told at its end.
  class DiscardedUnits {
   public:
    explicit DiscardedUnits(RTSPExchange& exchange);
    ~DiscardedUnits();
    DiscardedUnits(DiscardedUnits const&) = delete;
    DiscardedUnits& operator=(DiscardedUnits const&) = delete;

   private:
    RTSPExchange& fExchange;
  };

  UsageEnvironment& fEnv;
  Carrier& fCarrier;
  Manner const fManner;
  std::atomic<unsigned>& fCSeqCounter;
  std::string const fUserAgentHeader;
  char* fResponseBuffer;
  unsigned fResponseBufferSize;
  bool fLogging;
  int fReadLimitMs = kReadLimitMs;
  // When the answer being read must be complete (monotonic milliseconds):
  // set when its wait begins, so that a body read after the header has only
  // what is left of the one budget.
  int64_t fAnswerDeadlineMs = 0;
  int fCancelFd = -1;
  // Set when a header could not be framed, as opposed to a failed read.
  bool fHeaderFramingFault = false;
  std::vector<unsigned> fUnreadCSeqs;
  std::vector<unsigned> fSentCSeqs;
  // Cleared once an answer taken carried a CSeq other than its request's:
  // such a server's CSeqs say nothing about repeated answers.
  bool fServerNumbersAnswers = true;
  // Interleaved frames dropped in the current wait, and the bytes of all
  // but the first.
  unsigned fDiscardedUnits = 0;
  unsigned long long fDiscardedBytes = 0;

  char* fBaseUrl = nullptr;
  Authenticator fCurrentAuthenticator;
  char* fLastSessionId = nullptr;
  int fLastError = 0;
  bool fServerIsKasenna = false;
  char* fKasennaContentType = nullptr;
  uint8_t fTCPChannelCounter = 0;
  std::atomic<bool> fPlaySent{false};
  // CSeq of the request whose response is awaited.
  unsigned fAwaitedCSeq = 0;
};

template <class Subsession>
void RTSPExchange::applySetup(Subsession& subsession, SetupAnswer const& answer,
                              bool streamUsingTCP, int mediaSocket, uint32_t serverAddress) {
  replaceText(subsession.sessionId, &answer.sessionId);
  if (answer.transport.recognised) {
    replaceText(subsession.connectionEndpointName(),
                answer.transport.address.empty() ? nullptr : &answer.transport.address);
    subsession.serverPortNum = answer.transport.serverPort;
    subsession.rtpChannelId = answer.transport.rtpChannelId;
    subsession.rtcpChannelId = answer.transport.rtcpChannelId;
  }
  if (streamUsingTCP) {
    // From now on RTP and RTCP of this subsession travel in this connection.
    if (subsession.rtpSource() != nullptr)
      subsession.rtpSource()->setStreamSocket(mediaSocket, subsession.rtpChannelId);
    if (subsession.rtcpInstance() != nullptr)
      subsession.rtcpInstance()->setStreamSocket(mediaSocket, subsession.rtcpChannelId);
  } else {
    subsession.setDestinations(serverAddress);
  }
}
