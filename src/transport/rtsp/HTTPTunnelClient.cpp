/*
 * Sends RTSP requests through an HTTP front end by supplying the connection and text steps around
 * the inherited fExchange, which runs the request and answer. openFor makes sure that both the
 * persistent and the per-request connection exist, sendText wraps the request and picks the one to
 * write to, answerSocket names the one to read from, and requestDone closes the per-request one.
 * answerLine picks the tunnel number out of the answers, and later requests carry it back. The
 * public request methods take the request lock first, because they share these sockets and the
 * exchange.
 */
#include "transport/rtsp/HTTPTunnelClient.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "transport/framework/Base64.h"
#include "transport/framework/NetAddress.h"
#include "transport/rtp/StreamSocketIO.h"
#include "transport/rtsp/RTSPClient.h"
#include "transport/rtsp/RTSPClientText.h"
#include "transport/session/MediaSession.h"
#include "transport/session/MediaSubsession.h"

namespace T = RTSPClientText;

namespace {

// Process-wide counters of tunnel clients, incremented before use.
std::atomic<unsigned> gCSeq{0};
std::atomic<unsigned> gSessionCookieCounter{0};

// Lets callers pass null where std::string and strcmp would have undefined behaviour.
char const* orEmpty(char const* text) { return text == nullptr ? "" : text; }

RTSPExchange::Manner tunnelManner() {
  RTSPExchange::Manner manner;
  manner.describeRefusal = "cannot handle DESCRIBE response: ";
  manner.takesContentBase = false;
  manner.olderTransport = true;
  // Every answer but PLAY's comes on its request's own connection.
  manner.parameterAnswerOnMediaConnection = false;
  return manner;
}

}  // namespace

// ---- Creation and lookup ------------------------------------------------

HTTPTunnelClient* HTTPTunnelClient::createNew(UsageEnvironment& environment, int verbosityLevel,
                                              char const* applicationName, uint16_t tunnelPort) {
  // The constructor and destructor are protected, so outside code can neither put a client on the
  // stack nor delete one directly.
  return new HTTPTunnelClient(environment, verbosityLevel, applicationName, tunnelPort);
}

// A per-request socket of -1 means none is open, and a tunnel number of 0 means that the server
// has not named one yet.
HTTPTunnelClient::HTTPTunnelClient(UsageEnvironment& environment, int verbosityLevel,
                                   char const* applicationName, uint16_t tunnelPort)
    : RTSPClientBase(environment, tunnelManner(), gCSeq,
                     T::tunnelUserAgentHeader(orEmpty(applicationName)), verbosityLevel > 0),
      fVerbosityLevel(verbosityLevel),
      fTunnelPort(tunnelPort),
      fPerRequestSocketNum(-1),
      fTunnelId(0) {}

HTTPTunnelClient::~HTTPTunnelClient() { closePerRequestSocket(); }

bool HTTPTunnelClient::isHTTPTunnelClient() const { return true; }

bool HTTPTunnelClient::lookupByName(UsageEnvironment& environment, char const* name,
                                    HTTPTunnelClient*& result) {
  // The cast weeds out media of other classes, and the virtual call then lets a derived class deny
  // being a tunnel client.
  auto isTunnelClient = [](Medium const& medium) {
    auto const* client = dynamic_cast<HTTPTunnelClient const*>(&medium);
    return client != nullptr && client->isHTTPTunnelClient();
  };
  return Medium::lookupByNameOfKind(environment, name, result, isTunnelClient,
                                    " is not a RTSP client");
}

int HTTPTunnelClient::parseTunnelHeader(char const* text) {
  // Null is parsed as empty text and so gives -1, as any text without the header does.
  return T::parseTunnelHeader(orEmpty(text));
}

void HTTPTunnelClient::setTestSeam(uint16_t frontEndPort, int readLimitMs) {
  // openFor uses this port for both connections but reopens neither while it is open, so set it
  // before the first request.
  fFrontEndPort = frontEndPort;
  fExchange.setReadLimitMs(readLimitMs);
}

void HTTPTunnelClient::closePerRequestSocket() {
  if (fPerRequestSocketNum >= 0) ::close(fPerRequestSocketNum);
  // Resetting to -1 makes repeated calls harmless. Otherwise a second close could hit another
  // connection that has since been given the same number.
  fPerRequestSocketNum = -1;
}

void HTTPTunnelClient::noteRequestUrl(char const* url) {
  // Keeps a copy, so the caller's string need not outlive the call.
  fSavedUrl = orEmpty(url);
}

// ---- Connections --------------------------------------------------------

int HTTPTunnelClient::connectToFrontEnd(uint16_t port) {
  int socketNum = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socketNum < 0) {
    envir().setResultErrMsg("unable to create stream socket: ");
    return -1;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  // Copied without conversion, unlike the port, so serverAddress must already be in network byte
  // order.
  to.sin_addr.s_addr = fConnection.serverAddress;
  int rc;
  do {
    rc = ::connect(socketNum, reinterpret_cast<sockaddr*>(&to), sizeof to);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    envir().setResultErrMsg("connect() failed: ");
    ::close(socketNum);
    return -1;
  }
  return socketNum;
}

// Opens only what is missing: the first request makes both connections, and a later one just a new
// per-request connection. Any failure closes both, so the next attempt starts from nothing.
bool HTTPTunnelClient::openFor(char const* url) {
  NetAddress destination;
  uint16_t urlPort = 0;  // not used: the front end listens on its own port
  char const* urlSuffix = nullptr;
  bool ok = RTSPClient::parseRtspUrl(envir(), url, destination, urlPort, &urlSuffix);
  if (ok && fConnection.input < 0) {
    // Stored only when the persistent connection is opened. While that stays open, per-request
    // connections go to the same server, even if a later URL names another host.
    fConnection.serverAddress = destination.ipv4Address();
    // Both directions start on one socket; setupHttpTunneling later gives the sending side its
    // own.
    fConnection.input = fConnection.output = connectToFrontEnd(fFrontEndPort);
    ok = fConnection.input >= 0;
  }
  if (ok && fPerRequestSocketNum < 0) {
    fPerRequestSocketNum = connectToFrontEnd(fFrontEndPort);
    // With tunnel port 0 the connection is used as it is. Otherwise it counts as open only once
    // the GET and POST exchange has succeeded.
    ok = fPerRequestSocketNum >= 0 && (fTunnelPort == 0 || setupHttpTunneling(urlSuffix));
  }
  if (!ok) {
    closePerRequestSocket();
    fConnection.close();
  }
  return ok;
}

char const* HTTPTunnelClient::reconnectUrl(char const* command) {
  // The first PLAY goes on the persistent connection, open since DESCRIBE.
  if (std::strcmp(command, "PLAY") == 0 && !fExchange.playSent()) return nullptr;
  // The pointer refers to fSavedUrl itself and is good only until noteRequestUrl stores another
  // URL.
  return fSavedUrl.c_str();
}

// With a tunnel port the GET and the POST of the RTSP client's tunnelling go
// on the new per-request connection, and a connection to the tunnel port
// becomes the persistent connection's sending side.
bool HTTPTunnelClient::setupHttpTunneling(char const* urlSuffix) {
  if (fVerbosityLevel > 0)
    envir() << "Requesting RTSP-over-HTTP tunneling (on port " << unsigned(fTunnelPort)
            << ")\n\n";
  // An HTTP request line needs a path, so a URL without a suffix asks for the root.
  if (urlSuffix == nullptr || urlSuffix[0] == '\0') urlSuffix = "/";
  // The atomic increment gives each set-up its own number, even across clients on different
  // threads. The GET and the POST carry the same cookie, by which the server can tell that they
  // belong together.
  std::string cookie = RTSPExchange::tunnelCookie(++gSessionCookieCounter);

  std::string get = T::tunnelGetRequest(urlSuffix, fExchange.userAgentHeader(), cookie);
  if (!StreamSocketIO::sendAll(fPerRequestSocketNum, get.data(), unsigned(get.size()))) {
    envir().setResultErrMsg("HTTP GET send() failed: ");
    return false;
  }
  unsigned bytesRead = 0, statusCode = 0;
  char *firstLine = nullptr, *nextLineStart = nullptr;
  // The GET must be answered before the tunnel port is tried, so a refusal leaves
  // fConnection.output as it was.
  if (!fExchange.awaitResponse(fPerRequestSocketNum, 0, "HTTP GET", bytesRead, statusCode,
                               firstLine, nextLineStart, true))
    return false;
  int postSocket = connectToFrontEnd(fTunnelPort);
  if (postSocket < 0) return false;
  // When both directions share one socket, closing it here would also cut off the receiving side,
  // so only a separate sending socket is closed.
  if (fConnection.output != fConnection.input) ::close(fConnection.output);
  // Stored before the POST goes out, so that if the POST fails the socket is already part of the
  // fConnection that openFor closes.
  fConnection.output = postSocket;
  std::string post = T::tunnelPostRequest(urlSuffix, fExchange.userAgentHeader(), cookie);
  if (StreamSocketIO::sendAll(fPerRequestSocketNum, post.data(), unsigned(post.size())))
    return true;
  envir().setResultErrMsg("HTTP POST send() failed: ");
  return false;
}

// ---- Sending and reading -------------------------------------------------

bool HTTPTunnelClient::sendText(std::string const& requestText, char const* command) {
  std::string text = T::tunnelEnvelope(requestText);
  // Logs the masked text, never the request as sent, since it may carry credentials.
  if (fVerbosityLevel > 0) envir() << "Sending request: " << T::mask(text).c_str() << "\n";
  if (fTunnelPort != 0) {
    char* encoded = base64Encode(text.data(), unsigned(text.size()));
    // Has to be checked before text is replaced, because credentials can't be recognised in the
    // encoded form. Base64 is trivially reversed, so such a request is not logged in that form
    // either.
    bool quiet = T::carriesCredentials(text);
    text = encoded;
    // base64Encode hands over an array that the caller must free; text already holds its own copy.
    delete[] encoded;
    if (fVerbosityLevel > 0 && !quiet)
      envir() << "\tThe request was base-64 encoded to: " << text.c_str() << "\n\n";
  }
  int socketNum = fPerRequestSocketNum;
  if (std::strcmp(orEmpty(command), "PLAY") == 0 && !fExchange.playSent()) {
    if (fVerbosityLevel > 0) envir() << "sendRequest() over fOutputSocketNum PLAY\n";
    // With a tunnel port this is the socket opened by setupHttpTunneling; without one it is the
    // same socket that answers arrive on.
    socketNum = fConnection.output;
  }
  if (StreamSocketIO::sendAll(socketNum, text.data(), unsigned(text.size()))) return true;
  std::string prefix = std::string(orEmpty(command)) + " send() failed: ";
  envir().setResultErrMsg(prefix.c_str());
  return false;
}

int HTTPTunnelClient::answerSocket(char const* command) {
  return std::strcmp(command, "PLAY") == 0 ? fConnection.input : fPerRequestSocketNum;
}

void HTTPTunnelClient::answerLine(char const* line) {
  int id = 0;
  // A line without a tunnel number leaves the last known one in place, so it lasts from one
  // request to the next.
  if (T::tunnelId(line, id)) fTunnelId = id;
}

std::string HTTPTunnelClient::setupTunnelHeader() {
  // Zero stands for not known yet, and the empty string then adds no header to the SETUP.
  return fTunnelId != 0 ? T::tunnelHeader(fTunnelId) : std::string();
}

std::string HTTPTunnelClient::tunnelled(std::string request) {
  return T::withTunnelHeader(request, fTunnelId);
}

// ---- The requests ---------------------------------------------------------

namespace {
// A subsession's requests go to the base URL and its control path.
RTSPExchange::Target targetOf(MediaSubsession const& subsession) {
  return RTSPExchange::Target{nullptr, subsession.controlPath()};
}
}  // namespace

bool HTTPTunnelClient::setupSubsession(MediaSubsession& subsession, bool streamOutgoing,
                                       bool streamUsingTCP) {
  // Held until the method returns, so no other thread's request can change fConnection between the
  // answer and its use below.
  RequestLock requests(*this);
  RTSPExchange::SetupAnswer answer;
  if (!fExchange.setup(targetOf(subsession), subsession.protocolName(),
                       subsession.clientPortNum(), subsession.connectionEndpointAddress(),
                       streamOutgoing, streamUsingTCP, answer))
    return false;
  // Reached only after a successful SETUP, so a refused one leaves the subsession untouched. The
  // input side is passed because interleaved media arrives there.
  RTSPExchange::applySetup(subsession, answer, streamUsingTCP, fConnection.input,
                           fConnection.serverAddress);
  return true;
}

bool HTTPTunnelClient::playSession(MediaSession& session, float start, float end, float scale) {
  RequestLock requests(*this);
  return fExchange.playSession(nullptr, session.scale(), start, end, scale);
}

bool HTTPTunnelClient::playSubsession(MediaSubsession& subsession, float start, float end,
                                      float scale, bool bareUrl) {
  RequestLock requests(*this);
  RTSPClientText::RtpInfo info;
  if (!fExchange.playSubsession(targetOf(subsession), subsession.sessionId, subsession.scale(),
                                start, end, scale, bareUrl, info))
    return false;
  // Each value is copied only if the answer contained it; a missing one leaves the subsession's
  // earlier value standing.
  if (info.hasTrackId) subsession.rtpInfo.trackId = info.trackId;
  if (info.hasSeq) subsession.rtpInfo.seqNum = info.seq;
  if (info.hasTimestamp) subsession.rtpInfo.timestamp = info.timestamp;
  return true;
}

bool HTTPTunnelClient::pauseSession() {
  RequestLock requests(*this);
  return fExchange.pauseSession(nullptr);
}

bool HTTPTunnelClient::pauseSubsession(MediaSubsession& subsession) {
  RequestLock requests(*this);
  // Passes the subsession's own session id, so the subsession must have been set up first.
  return fExchange.pauseSubsession(targetOf(subsession), subsession.sessionId);
}

bool HTTPTunnelClient::recordSubsession(MediaSubsession& subsession) {
  RequestLock requests(*this);
  return fExchange.recordSubsession(targetOf(subsession), subsession.sessionId);
}

bool HTTPTunnelClient::setSessionParameter(MediaSession& /*session*/, char const* parameterName,
                                           char const* parameterValue) {
  RequestLock requests(*this);
  // The session argument has no influence: the parameter goes out through this client's single
  // exchange.
  return fExchange.setParameter(parameterName, parameterValue);
}

bool HTTPTunnelClient::teardownSession() {
  RequestLock requests(*this);
  return fExchange.teardownSession(nullptr);
}

bool HTTPTunnelClient::teardownSubsession(MediaSubsession& subsession) {
  RequestLock requests(*this);
  // On failure the session id is kept, because another attempt at the teardown needs it. It is
  // dropped only after success.
  if (!fExchange.teardownSubsession(targetOf(subsession), subsession.sessionId)) return false;
  RTSPExchange::replaceText(subsession.sessionId, nullptr);
  return true;
}
