#include "transport/rtsp/HTTPTunnelClient.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "transport/framework/Base64.h"
#include "transport/framework/GroupsockHelper.h"
#include "transport/framework/NetAddress.h"
#include "transport/framework/strDup.h"
#include "transport/rtp/RTCPInstance.h"
#include "transport/rtp/RTPSource.h"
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

constexpr unsigned kResponseBufferSize = 20000;
constexpr unsigned kMaxRedirects = 10;

char* copyOf(std::string_view text) {
  char* copy = new char[text.size() + 1];
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

void replace(char*& field, char* value) {
  delete[] field;
  field = value;
}

char const* orEmpty(char const* text) { return text == nullptr ? "" : text; }

bool noSession(UsageEnvironment& environment, char const* id) {
  if (id != nullptr) return false;
  environment.setResultMsg("No RTSP session is currently in progress\n");
  return true;
}

}  // namespace

// ---- Creation and lookup ------------------------------------------------

HTTPTunnelClient* HTTPTunnelClient::createNew(UsageEnvironment& environment, int verbosityLevel,
                                              char const* applicationName, uint16_t tunnelPort) {
  return new HTTPTunnelClient(environment, verbosityLevel, applicationName, tunnelPort);
}

HTTPTunnelClient::HTTPTunnelClient(UsageEnvironment& environment, int verbosityLevel,
                                   char const* applicationName, uint16_t tunnelPort)
    : Medium(environment),
      fVerbosityLevel(verbosityLevel),
      fTunnelPort(tunnelPort),
      fUserAgentHeader(copyOf(T::tunnelUserAgentHeader(orEmpty(applicationName)))),
      fUserAgentHeaderLength(int(std::strlen(fUserAgentHeader))),
      fInputSocketNum(-1),
      fOutputSocketNum(-1),
      fServerAddress(0),
      fBaseUrl(nullptr),
      fTCPChannelCounter(0),
      fLastSessionId(nullptr),
      fLastError(0),
      fResponseBuffer(new char[kResponseBufferSize + 1]),
      fResponseBufferSize(kResponseBufferSize),
      fServerIsKasenna(0),
      fKasennaContentType(nullptr),
      fPlaySent(false),
      fPerRequestSocketNum(-1),
      fTunnelId(0),
      fSavedUrl{},
      fExchange(environment, fResponseBuffer, fResponseBufferSize, verbosityLevel > 0) {
  fResponseBuffer[0] = '\0';
}

HTTPTunnelClient::~HTTPTunnelClient() {
  reset();
  closePerRequestSocket();
  delete[] fResponseBuffer;
  delete[] fUserAgentHeader;
}

bool HTTPTunnelClient::isHTTPTunnelClient() const { return true; }

bool HTTPTunnelClient::lookupByName(UsageEnvironment& environment, char const* name,
                                    HTTPTunnelClient*& result) {
  auto isTunnelClient = [](Medium const& medium) {
    auto const* client = dynamic_cast<HTTPTunnelClient const*>(&medium);
    return client != nullptr && client->isHTTPTunnelClient();
  };
  return Medium::lookupByNameOfKind(environment, name, result, isTunnelClient,
                                    " is not a RTSP client");
}

int HTTPTunnelClient::parseTunnelHeader(char const* text) {
  return T::parseTunnelHeader(orEmpty(text));
}

void HTTPTunnelClient::setTestSeam(uint16_t frontEndPort, int readLimitMs) {
  fFrontEndPort = frontEndPort;
  fExchange.setReadLimitMs(readLimitMs);
}

void HTTPTunnelClient::reset() {
  closeSockets();
  fServerAddress = 0;
  replace(fBaseUrl, nullptr);
  fCurrentAuthenticator.reset();
  replace(fKasennaContentType, nullptr);
  replace(fLastSessionId, nullptr);
}

void HTTPTunnelClient::closeSockets() {
  if (fOutputSocketNum >= 0 && fOutputSocketNum != fInputSocketNum) ::close(fOutputSocketNum);
  if (fInputSocketNum >= 0) ::close(fInputSocketNum);
  fInputSocketNum = fOutputSocketNum = -1;
}

void HTTPTunnelClient::closePerRequestSocket() {
  if (fPerRequestSocketNum >= 0) ::close(fPerRequestSocketNum);
  fPerRequestSocketNum = -1;
}

void HTTPTunnelClient::saveUrl(char const* url) {
  std::strncpy(fSavedUrl, orEmpty(url), sizeof fSavedUrl - 1);
  fSavedUrl[sizeof fSavedUrl - 1] = '\0';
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
  to.sin_addr.s_addr = fServerAddress;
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

bool HTTPTunnelClient::openConnection(char const* url) {
  replace(fBaseUrl, strDup(url));
  NetAddress destination;
  uint16_t urlPort = 0;  // not used: the front end listens on its own port
  char const* urlSuffix = nullptr;
  bool ok = RTSPClient::parseRtspUrl(envir(), url, destination, urlPort, &urlSuffix);
  if (ok && fInputSocketNum < 0) {
    fServerAddress = destination.ipv4Address();
    fInputSocketNum = fOutputSocketNum = connectToFrontEnd(fFrontEndPort);
    ok = fInputSocketNum >= 0;
  }
  if (ok && fPerRequestSocketNum < 0) {
    fPerRequestSocketNum = connectToFrontEnd(fFrontEndPort);
    ok = fPerRequestSocketNum >= 0 && (fTunnelPort == 0 || setupHttpTunneling(urlSuffix));
  }
  if (!ok) {
    fLastError = 1;
    closePerRequestSocket();
    closeSockets();
  }
  return ok;
}

// With a tunnel port the GET and the POST of the RTSP client's tunnelling go
// on the new per-request connection, and a connection to the tunnel port
// becomes the persistent connection's sending side.
bool HTTPTunnelClient::setupHttpTunneling(char const* urlSuffix) {
  if (fVerbosityLevel > 0)
    envir() << "Requesting RTSP-over-HTTP tunneling (on port " << unsigned(fTunnelPort)
            << ")\n\n";
  if (urlSuffix == nullptr || urlSuffix[0] == '\0') urlSuffix = "/";
  struct {
    int64_t seconds, microseconds;
    uint32_t counter, zero;
  } seed{};
  timeval now{};
  gettimeofday(&now, nullptr);
  seed.seconds = now.tv_sec;
  seed.microseconds = now.tv_usec;
  seed.counter = ++gSessionCookieCounter;
  std::string cookie = md5Hex(&seed, sizeof seed).substr(0, 23);

  std::string get = T::tunnelGetRequest(urlSuffix, fUserAgentHeader, cookie);
  if (!StreamSocketIO::sendAll(fPerRequestSocketNum, get.data(), unsigned(get.size()))) {
    envir().setResultErrMsg("HTTP GET send() failed: ");
    return false;
  }
  unsigned bytesRead = 0, statusCode = 0;
  char *firstLine = nullptr, *nextLineStart = nullptr;
  fAwaitedCSeq = 0;
  if (!awaitResponse(fPerRequestSocketNum, "HTTP GET", bytesRead, statusCode, firstLine,
                     nextLineStart, true))
    return false;
  int postSocket = connectToFrontEnd(fTunnelPort);
  if (postSocket < 0) return false;
  if (fOutputSocketNum != fInputSocketNum) ::close(fOutputSocketNum);
  fOutputSocketNum = postSocket;
  std::string post = T::tunnelPostRequest(urlSuffix, fUserAgentHeader, cookie);
  if (StreamSocketIO::sendAll(fPerRequestSocketNum, post.data(), unsigned(post.size())))
    return true;
  envir().setResultErrMsg("HTTP POST send() failed: ");
  return false;
}

// ---- Sending and reading -------------------------------------------------

unsigned HTTPTunnelClient::nextCSeq() {
  fAwaitedCSeq = ++gCSeq;
  return fAwaitedCSeq;
}

bool HTTPTunnelClient::sendRequest(std::string const& requestText, char const* tag,
                                   bool mayEncode) {
  std::string text = T::tunnelEnvelope(requestText);
  if (fVerbosityLevel > 0) envir() << "Sending request: " << T::mask(text).c_str() << "\n";
  if (fTunnelPort != 0 && mayEncode) {
    char* encoded = base64Encode(text.data(), unsigned(text.size()));
    bool quiet = T::carriesCredentials(text);
    text = encoded;
    delete[] encoded;
    if (fVerbosityLevel > 0 && !quiet)
      envir() << "\tThe request was base-64 encoded to: " << text.c_str() << "\n\n";
  }
  int socketNum = fPerRequestSocketNum;
  if (std::strcmp(orEmpty(tag), "PLAY") == 0 && !fPlaySent) {
    if (fVerbosityLevel > 0) envir() << "sendRequest() over fOutputSocketNum PLAY\n";
    socketNum = fOutputSocketNum;
  }
  if (StreamSocketIO::sendAll(socketNum, text.data(), unsigned(text.size()))) return true;
  std::string prefix = std::string(orEmpty(tag)) + " send() failed: ";
  envir().setResultErrMsg(prefix.c_str());
  return false;
}

bool HTTPTunnelClient::awaitResponse(int socketNum, char const* tag, unsigned& bytesRead,
                                     unsigned& statusCode, char*& firstLine,
                                     char*& nextLineStart, bool require200) {
  return fExchange.awaitResponse(socketNum, fAwaitedCSeq, tag, bytesRead, statusCode, firstLine,
                                 nextLineStart, require200);
}

bool HTTPTunnelClient::awaitOk(int socketNum, char const* tag, char*& nextLineStart) {
  unsigned bytesRead = 0, statusCode = 0;
  char* firstLine = nullptr;
  return awaitResponse(socketNum, tag, bytesRead, statusCode, firstLine, nextLineStart, true);
}

void HTTPTunnelClient::takeTunnelId(char const* line) {
  int id = 0;
  if (T::tunnelId(line, id)) fTunnelId = id;
}

std::string HTTPTunnelClient::authorizationFor(char const* command) {
  char* header = RTSPExchange::authorizationHeader(&fCurrentAuthenticator, command, fBaseUrl);
  std::string text(header);
  delete[] header;
  return text;
}

std::string HTTPTunnelClient::subsessionTarget(MediaSubsession const& subsession,
                                               bool sessionUrlOnly) {
  std::string_view prefix, separator, suffix;
  T::subsessionUrlParts(orEmpty(fBaseUrl), orEmpty(subsession.controlPath()), prefix, separator,
                        suffix);
  if (sessionUrlOnly) return std::string(prefix);
  return std::string(prefix) + std::string(separator) + std::string(suffix);
}

// ---- OPTIONS, DESCRIBE, ANNOUNCE -----------------------------------------

char* HTTPTunnelClient::sendOptions(char const* url) {
  saveUrl(url);
  char* result = nullptr;
  char* nextLineStart = nullptr;
  if (openConnection(url) &&
      sendRequest(T::optionsRequest(orEmpty(url), nextCSeq(), fUserAgentHeader), "OPTIONS") &&
      awaitOk(fPerRequestSocketNum, "OPTIONS", nextLineStart)) {
    while (char* line = RTSPExchange::takeNextLine(nextLineStart)) {
      int id = 0;
      std::string_view value;
      if (T::tunnelId(line, id))
        fTunnelId = id;
      else if (T::caseInsensitivePrefix(line, "Public: ", value))
        replace(result, copyOf(value));
    }
  }
  closePerRequestSocket();
  return result;
}

char* HTTPTunnelClient::describeUrl(char const* url, Authenticator* authenticator,
                                    bool allowKasennaProtocol) {
  return describe(url, authenticator, allowKasennaProtocol, 0, false);
}

char* HTTPTunnelClient::describe(char const* url, Authenticator* authenticator,
                                 bool allowKasennaProtocol, unsigned redirectsFollowed,
                                 bool kasennaRetried) {
  fLastError = 0;
  char* userName = nullptr;
  char* password = nullptr;
  if (authenticator == nullptr && RTSPClient::parseUrlCredentials(url, userName, password)) {
    char* result = describeWithCredentials(url, userName, password);
    delete[] userName;
    delete[] password;
    return result;
  }

  saveUrl(url);
  auto fail = [this]() -> char* {
    if (fLastError != 1) fLastError = 2;
    closePerRequestSocket();
    return nullptr;
  };
  if (!openConnection(url)) return fail();
  fCurrentAuthenticator.reset();

  char* auth = RTSPExchange::authorizationHeader(authenticator, "DESCRIBE", url);
  std::string request =
      T::describeRequest(url, nextCSeq(), allowKasennaProtocol, auth, fUserAgentHeader);
  delete[] auth;
  if (!sendRequest(request, "DESCRIBE")) return fail();

  unsigned bytesRead = 0, statusCode = 0;
  char *firstLine = nullptr, *nextLineStart = nullptr;
  if (!awaitResponse(fPerRequestSocketNum, "DESCRIBE", bytesRead, statusCode, firstLine,
                     nextLineStart, false))
    return fail();
  std::string wholeResponse(firstLine, bytesRead);
  char* bodyStart = firstLine + bytesRead;
  unsigned room = fResponseBufferSize - unsigned(bodyStart - fResponseBuffer);

  bool redirect = statusCode == 301 || statusCode == 302;
  if (!redirect && statusCode != 200) {
    RTSPExchange::takeAuthChallenge(statusCode, nextLineStart, authenticator);
    fExchange.setMaskedResultMsg("cannot handle DESCRIBE response: ", firstLine);
    return fail();
  }

  long long contentLength = -1;
  bool sawEmptyLine = false;
  while (char* line = RTSPExchange::takeNextLine(nextLineStart)) {
    if (line[0] == '\0') {
      sawEmptyLine = true;
      break;
    }
    takeTunnelId(line);
    std::string word;
    if (T::contentLength(line, contentLength)) {
      if (contentLength < 0) {
        fExchange.setMaskedResultMsg("Bad \"Content-length:\" header: \"", line, "\"");
        return fail();
      }
    } else if (T::headerWord(line, "Server:", word)) {
      if (word.compare(0, 7, "Kasenna") == 0) fServerIsKasenna = 1;
    } else if (redirect && T::headerWord(line, "Location:", word)) {
      if (fVerbosityLevel > 0)
        envir() << "Redirecting to the new URL \"" << T::mask(word).c_str() << "\"\n";
      if (redirectsFollowed >= kMaxRedirects) {
        std::string limit = std::to_string(kMaxRedirects);
        envir().setResultMsg("DESCRIBE: more than ", limit.c_str(), " redirections");
        return fail();
      }
      reset();
      closePerRequestSocket();
      return describe(word.c_str(), nullptr, false, redirectsFollowed + 1, kasennaRetried);
    }
  }
  if (redirect) {
    envir().setResultMsg("Saw redirection response code, but not a \"Location:\" header");
    return fail();
  }
  if (!sawEmptyLine) {
    fExchange.setMaskedResultMsg("no content following header lines: ", wholeResponse.c_str());
    return fail();
  }

  std::string description;
  if (!fExchange.readDescription(fPerRequestSocketNum, bodyStart, room, contentLength,
                                 description))
    return fail();
  closePerRequestSocket();

  switch (fExchange.convertKasenna(fServerIsKasenna, kasennaRetried, description,
                                   fKasennaContentType, fServerAddress, url)) {
    case RTSPExchange::Kasenna::askAgain:
      return describe(url, authenticator, true, redirectsFollowed, true);
    case RTSPExchange::Kasenna::failed:
      return fail();
    default:
      break;
  }
  return copyOf(description);
}

char* HTTPTunnelClient::describeWithCredentials(char const* url, char const* userName,
                                                char const* password) {
  return RTSPExchange::withCredentials<char*>(
      userName, password, fCurrentAuthenticator,
      [&](Authenticator* local) { return describeUrl(url, local); });
}

bool HTTPTunnelClient::announceSdp(char const* url, char const* sdpDescription,
                                   Authenticator* authenticator) {
  bool ok = false;
  if (openConnection(url)) {
    fCurrentAuthenticator.reset();
    char* auth = RTSPExchange::authorizationHeader(authenticator, "ANNOUNCE", url);
    std::string request = T::announceRequest(url, nextCSeq(), auth, orEmpty(sdpDescription));
    delete[] auth;
    unsigned bytesRead = 0, statusCode = 0;
    char *firstLine = nullptr, *nextLineStart = nullptr;
    if (sendRequest(request, "ANNOUNCE") &&
        awaitResponse(fPerRequestSocketNum, "ANNOUNCE", bytesRead, statusCode, firstLine,
                      nextLineStart, false)) {
      ok = statusCode == 200;
      if (!ok) {
        RTSPExchange::takeAuthChallenge(statusCode, nextLineStart, authenticator);
        fExchange.setMaskedResultMsg("cannot handle ANNOUNCE response: ", firstLine);
      }
    }
  }
  closePerRequestSocket();
  return ok;
}

bool HTTPTunnelClient::announceWithCredentials(char const* url, char const* sdpDescription,
                                               char const* userName, char const* password) {
  return RTSPExchange::withCredentials<bool>(
      userName, password, fCurrentAuthenticator,
      [&](Authenticator* local) { return announceSdp(url, sdpDescription, local); });
}

// ---- SETUP --------------------------------------------------------------

bool HTTPTunnelClient::setupSubsession(MediaSubsession& subsession, bool streamOutgoing,
                                       bool streamUsingTCP) {
  struct CloseAtEnd {
    HTTPTunnelClient* client;
    ~CloseAtEnd() { client->closePerRequestSocket(); }
  } closeAtEnd{this};
  if (!openConnection(fSavedUrl)) return false;

  bool rawUdp = std::strcmp(orEmpty(subsession.protocolName()), "UDP") == 0;
  std::string transportHeader;
  if (streamUsingTCP) {
    transportHeader =
        T::setupTransportHeader(rawUdp, true, false, streamOutgoing, fTCPChannelCounter);
    fTCPChannelCounter = uint8_t(fTCPChannelCounter + 2);
  } else {
    if (subsession.clientPortNum() == 0) {
      envir().setResultMsg("Client port number unknown\n");
      return false;
    }
    transportHeader = T::setupTransportHeader(
        rawUdp, false, IsMulticastAddress(subsession.connectionEndpointAddress()),
        streamOutgoing, subsession.clientPortNum());
  }
  std::string_view prefix, separator, suffix;
  T::subsessionUrlParts(orEmpty(fBaseUrl), orEmpty(subsession.controlPath()), prefix, separator,
                        suffix);
  std::string session = T::sessionHeader(fLastSessionId);
  if (fTunnelId != 0) session += T::tunnelHeader(fTunnelId);
  std::string request = T::setupRequest(prefix, separator, suffix, rawUdp, nextCSeq(),
                                        transportHeader, session, authorizationFor("SETUP"),
                                        fUserAgentHeader);
  char* nextLineStart = nullptr;
  if (!sendRequest(request, "SETUP") || !awaitOk(fPerRequestSocketNum, "SETUP", nextLineStart))
    return false;

  std::string sessionId;
  T::Transport transport;
  while (char* line = RTSPExchange::takeNextLine(nextLineStart)) {
    int id = 0;
    if (T::sessionId(line, sessionId)) {
      replace(subsession.sessionId, copyOf(sessionId));
      replace(fLastSessionId, copyOf(sessionId));
    } else if (T::tunnelId(line, id)) {
      fTunnelId = id;
    } else {
      T::Transport t = T::olderTransport(line);
      if (t.recognised) transport = t;
    }
  }
  if (sessionId.empty()) {
    envir().setResultMsg("\"Session:\" header is missing in the response");
    return false;
  }
  if (transport.recognised) {
    replace(subsession.connectionEndpointName(),
            transport.address.empty() ? nullptr : copyOf(transport.address));
    subsession.serverPortNum = transport.serverPort;
    subsession.rtpChannelId = transport.rtpChannelId;
    subsession.rtcpChannelId = transport.rtcpChannelId;
  }
  if (streamUsingTCP) {
    // RTP and RTCP of this subsession travel in the persistent connection.
    if (subsession.rtpSource() != nullptr)
      subsession.rtpSource()->setStreamSocket(fInputSocketNum, subsession.rtpChannelId);
    if (subsession.rtcpInstance() != nullptr)
      subsession.rtcpInstance()->setStreamSocket(fInputSocketNum, subsession.rtcpChannelId);
  } else {
    subsession.setDestinations(fServerAddress);
  }
  return true;
}

// ---- PLAY, PAUSE, RECORD, SET_PARAMETER, TEARDOWN -------------------------

bool HTTPTunnelClient::playSession(MediaSession& session, float start, float end, float scale) {
  if (noSession(envir(), fLastSessionId)) return false;
  bool ok = false;
  // The first PLAY goes on the persistent connection; later ones on their own.
  bool playedBefore = fPlaySent;
  if (!playedBefore || openConnection(fSavedUrl)) {
    std::string request = T::withTunnelHeader(
        T::playRequest(orEmpty(fBaseUrl), nextCSeq(), fLastSessionId,
                       T::scaleHeader(session.scale(), scale), T::rangeHeader(start, end),
                       authorizationFor("PLAY"), fUserAgentHeader),
        fTunnelId);
    if (sendRequest(request, "PLAY")) {
      ok = true;
      if (!(fTCPChannelCounter != 0 && playedBefore)) {
        char* nextLineStart = nullptr;
        ok = awaitOk(fInputSocketNum, "PLAY", nextLineStart);
        while (ok && nextLineStart != nullptr) {
          char* line = RTSPExchange::takeNextLine(nextLineStart);
          float value = 0;
          if (T::scale(line, value)) {
            session.scale() = value;
            break;
          }
        }
      }
    }
  }
  closePerRequestSocket();
  if (ok) fPlaySent = true;
  return ok;
}

bool HTTPTunnelClient::playSubsession(MediaSubsession& subsession, float start, float end,
                                      float scale, bool bareUrl) {
  if (noSession(envir(), subsession.sessionId)) return false;
  bool ok = false;
  if (!fPlaySent || openConnection(fSavedUrl)) {
    std::string request = T::withTunnelHeader(
        T::playRequest(subsessionTarget(subsession, bareUrl || fServerIsKasenna), nextCSeq(),
                       subsession.sessionId, T::scaleHeader(subsession.scale(), scale),
                       T::rangeHeader(start, end), authorizationFor("PLAY"), fUserAgentHeader),
        fTunnelId);
    char* nextLineStart = nullptr;
    ok = sendRequest(request, "PLAY") && awaitOk(fInputSocketNum, "PLAY", nextLineStart);
    T::RtpInfo info;
    while (ok && nextLineStart != nullptr) {
      char* line = RTSPExchange::takeNextLine(nextLineStart);
      float value = 0;
      if (!T::rtpInfo(line, info) && T::scale(line, value)) subsession.scale() = value;
    }
    if (info.hasTrackId) subsession.rtpInfo.trackId = info.trackId;
    if (info.hasSeq) subsession.rtpInfo.seqNum = info.seq;
    if (info.hasTimestamp) subsession.rtpInfo.timestamp = info.timestamp;
  }
  closePerRequestSocket();
  return ok;
}

bool HTTPTunnelClient::sendSessionRequest(std::string const& requestText, char const* tag,
                                          bool readResponse) {
  char* nextLineStart = nullptr;
  bool ok = sendRequest(requestText, tag) &&
            (!readResponse || awaitOk(fPerRequestSocketNum, tag, nextLineStart));
  if (ok && !readResponse) fExchange.noteUnread(fAwaitedCSeq);
  closePerRequestSocket();
  return ok;
}

bool HTTPTunnelClient::pauseSession() {
  if (noSession(envir(), fLastSessionId)) return false;
  if (!openConnection(fSavedUrl)) return false;
  std::string request = T::withTunnelHeader(
      T::pauseRequest(orEmpty(fBaseUrl), nextCSeq(), fLastSessionId, authorizationFor("PAUSE"),
                      fUserAgentHeader),
      fTunnelId);
  return sendSessionRequest(request, "PAUSE", fTCPChannelCounter == 0);
}

bool HTTPTunnelClient::pauseSubsession(MediaSubsession& subsession) {
  if (noSession(envir(), subsession.sessionId)) return false;
  if (!openConnection(fSavedUrl)) return false;
  std::string request = T::withTunnelHeader(
      T::pauseRequest(subsessionTarget(subsession, fServerIsKasenna), nextCSeq(),
                      subsession.sessionId, authorizationFor("PAUSE"), fUserAgentHeader),
      fTunnelId);
  return sendSessionRequest(request, "PAUSE", fTCPChannelCounter == 0);
}

bool HTTPTunnelClient::recordSubsession(MediaSubsession& subsession) {
  if (noSession(envir(), subsession.sessionId)) return false;
  if (!openConnection(fSavedUrl)) return false;
  std::string request =
      T::recordRequest(subsessionTarget(subsession, false), nextCSeq(), subsession.sessionId,
                       authorizationFor("RECORD"), fUserAgentHeader);
  return sendSessionRequest(request, "RECORD", true);
}

bool HTTPTunnelClient::setSessionParameter(MediaSession& /*session*/, char const* parameterName,
                                           char const* parameterValue) {
  if (noSession(envir(), fLastSessionId)) return false;
  if (!openConnection(fSavedUrl)) return false;
  std::string request = T::setParameterRequest(
      orEmpty(fBaseUrl), nextCSeq(), fLastSessionId, authorizationFor("SET_PARAMETER"),
      fUserAgentHeader, orEmpty(parameterName), orEmpty(parameterValue));
  return sendSessionRequest(request, "SET_PARAMETER", true);
}

bool HTTPTunnelClient::teardownSession() {
  if (noSession(envir(), fLastSessionId)) return false;
  if (!openConnection(fSavedUrl)) return false;
  std::string request = T::withTunnelHeader(
      T::teardownRequest(orEmpty(fBaseUrl), nextCSeq(), fLastSessionId,
                         authorizationFor("TEARDOWN"), fUserAgentHeader),
      fTunnelId);
  bool read = fTCPChannelCounter == 0;
  if (!sendSessionRequest(request, "TEARDOWN", read)) return false;
  if (read) replace(fLastSessionId, nullptr);
  return true;
}

bool HTTPTunnelClient::teardownSubsession(MediaSubsession& subsession) {
  if (noSession(envir(), subsession.sessionId)) return false;
  if (!openConnection(fSavedUrl)) return false;
  std::string request = T::withTunnelHeader(
      T::teardownRequest(subsessionTarget(subsession, false), nextCSeq(), subsession.sessionId,
                         authorizationFor("TEARDOWN"), fUserAgentHeader),
      fTunnelId);
  if (!sendSessionRequest(request, "TEARDOWN", fTCPChannelCounter == 0)) return false;
  replace(subsession.sessionId, nullptr);
  return true;
}
