#include "transport/rtsp/RTSPClient.h"

#include "transport/rtsp/RTSPClientText.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "transport/framework/NetAddress.h"
#include "transport/framework/NetAddressList.h"
#include "transport/framework/strDup.h"
#include "transport/framework/Base64.h"
#include "transport/framework/GroupsockHelper.h"
#include "transport/rtp/StreamSocketIO.h"

namespace T = RTSPClientText;

namespace {

// Process-wide counters, incremented before use.
std::atomic<unsigned> gCSeq{0};
std::atomic<unsigned> gSessionCookieCounter{0};

constexpr unsigned kResponseBufferSize = 20000;
constexpr unsigned kMaxRedirects = 10;

std::string base64(std::string_view data) {
  char* encoded = base64Encode(data.data(), unsigned(data.size()));
  std::string text(encoded);
  delete[] encoded;
  return text;
}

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

char const* viewText(std::string_view view) { return view.empty() ? "" : view.data(); }

// Keeps redirection and Kasenna retry counts across the nested DESCRIBE
// calls of one top-level DESCRIBE.
struct DescribeDepth {
  explicit DescribeDepth(unsigned& depth) : depth_(depth) { ++depth_; }
  ~DescribeDepth() { --depth_; }
  bool outermost() const { return depth_ == 1; }
  unsigned& depth_;
};

}  // namespace

// ---- Creation and lookup ------------------------------------------------

RTSPClient* RTSPClient::createNew(UsageEnvironment& environment, int /*verbosityLevel*/,
                                  char const* applicationName, uint16_t tunnelPort) {
  return new RTSPClient(environment, applicationName, tunnelPort);
}

RTSPClient::RTSPClient(UsageEnvironment& environment, char const* applicationName,
                       uint16_t tunnelPort)
    : Medium(environment),
      fVerbosityLevel(10),
      fTunnelPort(tunnelPort),
      fUserAgentHeader(copyOf(T::userAgentHeader(orEmpty(applicationName)))),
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
      fExchange(environment, fResponseBuffer, fResponseBufferSize, true),
      fCancelFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  fResponseBuffer[0] = '\0';
  fExchange.setCancelFd(fCancelFd);
}

RTSPClient::~RTSPClient() {
  if (fHandedOverTrigger != 0) envir().taskScheduler().deleteEventTrigger(fHandedOverTrigger);
  reset();
  if (fCancelFd >= 0) ::close(fCancelFd);
  delete[] fResponseBuffer;
  delete[] fUserAgentHeader;
}

bool RTSPClient::isRTSPClient() const { return true; }

bool RTSPClient::lookupByName(UsageEnvironment& environment, char const* name,
                              RTSPClient*& result) {
  result = nullptr;
  Medium* medium = nullptr;
  if (!Medium::lookupByName(environment, name, medium)) return false;
  if (!medium->isRTSPClient()) {
    environment.setResultMsg(name, " is not a RTSP client");
    return false;
  }
  result = static_cast<RTSPClient*>(medium);
  return true;
}

void RTSPClient::reset() {
  closeSockets();
  fServerAddress = 0;
  replace(fBaseUrl, nullptr);
  fCurrentAuthenticator.reset();
  replace(fKasennaContentType, nullptr);
  replace(fLastSessionId, nullptr);
}

void RTSPClient::closeSockets() {
  if (fOutputSocketNum >= 0 && fOutputSocketNum != fInputSocketNum) ::close(fOutputSocketNum);
  if (fInputSocketNum >= 0) ::close(fInputSocketNum);
  fInputSocketNum = fOutputSocketNum = -1;
}

// ---- URLs ---------------------------------------------------------------

bool RTSPClient::parseRtspUrl(UsageEnvironment& environment, char const* url,
                              NetAddress& address, uint16_t& port, char const** urlSuffix) {
  std::string host;
  std::string_view suffix;
  if (char const* error = T::splitRtspUrl(orEmpty(url), host, port, suffix)) {
    environment.setResultMsg(error);
    return false;
  }
  NetAddressList addresses(host.c_str());
  if (addresses.numAddresses() == 0) {
    environment.setResultMsg("Failed to find network address for \"", host.c_str(), "\"");
    return false;
  }
  address = *addresses.firstAddress();
  if (urlSuffix != nullptr) *urlSuffix = url + (suffix.data() - url);
  return true;
}

bool RTSPClient::parseUrlCredentials(char const* url, char*& userName, char*& password) {
  std::string user, pass;
  if (url == nullptr || !T::urlCredentials(url, user, pass)) return false;
  userName = copyOf(user);
  password = copyOf(pass);
  return true;
}

char const* RTSPClient::sessionUrl(char const* sessionControlPath) const {
  return viewText(T::sessionUrl(orEmpty(sessionControlPath), orEmpty(fBaseUrl)));
}

void RTSPClient::subsessionUrlParts(Target const& target, char const*& prefix,
                                    char const*& separator, char const*& suffix) {
  std::string_view p, s, x;
  T::subsessionUrlParts(sessionUrl(target.sessionControlPath), orEmpty(target.controlPath), p,
                        s, x);
  prefix = viewText(p);
  separator = viewText(s);
  suffix = viewText(x);
}

void RTSPClient::replaceText(char*& field, std::string const* value) {
  replace(field, value == nullptr ? nullptr : copyOf(*value));
}

// ---- Connection ---------------------------------------------------------

bool RTSPClient::openConnection(char const* url) {
  replace(fBaseUrl, strDup(url));
  NetAddress destination;
  uint16_t urlPort = 0;
  char const* urlSuffix = nullptr;
  bool ok = parseRtspUrl(envir(), url, destination, urlPort, &urlSuffix);
  if (ok && fInputSocketNum >= 0) return true;  // reused whatever host the URL names
  if (ok) {
    uint16_t port = fTunnelPort != 0 ? fTunnelPort : urlPort;
    fInputSocketNum = fOutputSocketNum = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fInputSocketNum < 0) {
      envir().setResultErrMsg("unable to create stream socket: ");
      ok = false;
    } else {
      fServerAddress = destination.ipv4Address();
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(port);
      to.sin_addr.s_addr = fServerAddress;
      if (!connectUnlessCancelled(to)) {
        envir().setResultErrMsg("Couldn't connect to server: ");
        ok = false;
      } else {
        int on = 1;
        setsockopt(fInputSocketNum, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
        if (fTunnelPort != 0 && !setupHttpTunneling(urlSuffix)) ok = false;
      }
    }
  }
  if (!ok) {
    fLastError = 1;
    closeSockets();
  }
  return ok;
}

void RTSPClient::cancelWaits() {
  fCancelled.store(true);
  uint64_t one = 1;
  if (fCancelFd >= 0) {
    ssize_t written = ::write(fCancelFd, &one, sizeof one);
    (void)written;  // a counter that is already set wakes the waits as well
  }
}

bool RTSPClient::connectUnlessCancelled(sockaddr_in const& to) {
  // No limit of its own, as a blocking connect has none, but it ends at
  // once when the waits are cancelled.
  int socketNum = fInputSocketNum;
  int flags = fcntl(socketNum, F_GETFL, 0);
  if (fCancelled.load() || flags < 0 || fcntl(socketNum, F_SETFL, flags | O_NONBLOCK) != 0) {
    if (fCancelled.load()) errno = ECANCELED;
    return false;
  }
  int rc = ::connect(socketNum, reinterpret_cast<sockaddr const*>(&to), sizeof to);
  int error = rc == 0 ? 0 : errno;
  while (error == EINPROGRESS || error == EINTR || error == EALREADY) {
    struct pollfd fds[2] = {{socketNum, POLLOUT, 0}, {fCancelFd, POLLIN, 0}};
    int ready = ::poll(fds, fCancelFd >= 0 ? 2 : 1, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    if (fCancelFd >= 0 && (fds[1].revents & POLLIN) != 0) {
      error = ECANCELED;
      break;
    }
    if (fds[0].revents == 0) continue;
    socklen_t length = sizeof error;
    if (getsockopt(socketNum, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    break;
  }
  fcntl(socketNum, F_SETFL, flags);
  errno = error;
  return error == 0;
}

bool RTSPClient::setupHttpTunneling(char const* urlSuffix) {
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
  fAwaitedCSeq = 0;
  if (!sendRequest(get.c_str(), "HTTP GET", false)) return false;
  unsigned bytesRead = 0, statusCode = 0;
  char *firstLine = nullptr, *nextLineStart = nullptr;
  if (!awaitResponse("HTTP GET", bytesRead, statusCode, firstLine, nextLineStart, true))
    return false;

  fOutputSocketNum = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fOutputSocketNum < 0) {
    envir().setResultErrMsg("unable to create stream socket: ");
    fOutputSocketNum = fInputSocketNum;
    return false;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(fTunnelPort);
  to.sin_addr.s_addr = fServerAddress;
  if (::connect(fOutputSocketNum, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    envir().setResultErrMsg("connect() failed: ");
    return false;
  }
  std::string post = T::tunnelPostRequest(urlSuffix, fUserAgentHeader, cookie);
  return sendRequest(post.c_str(), "HTTP POST", false);
}

// ---- Sending ------------------------------------------------------------

unsigned RTSPClient::nextCSeq() {
  fAwaitedCSeq = ++gCSeq;
  return fAwaitedCSeq;
}

bool RTSPClient::sendRequest(char const* requestText, char const* tag, bool mayEncode) {
  envir() << "Sending request: " << T::mask(requestText).c_str() << "\n";
  std::string encoded;
  char const* data = requestText;
  size_t size = std::strlen(requestText);
  if (fTunnelPort != 0 && mayEncode) {
    encoded = base64(std::string_view(requestText, size));
    if (!T::carriesCredentials(requestText))
      envir() << "\tThe request was base-64 encoded to: " << encoded.c_str() << "\n\n";
    data = encoded.c_str();
    size = encoded.size();
  }
  if (StreamSocketIO::sendAll(fOutputSocketNum, data, unsigned(size))) return true;
  if (std::strstr(requestText, "TEARDOWN") == nullptr) {
    std::string prefix = std::string(orEmpty(tag)) + " send() failed: ";
    envir().setResultErrMsg(prefix.c_str());
  }
  return false;
}

std::string RTSPClient::authorizationFor(char const* command) {
  char* header = RTSPExchange::authorizationHeader(&fCurrentAuthenticator, command, fBaseUrl);
  std::string text(header);
  delete[] header;
  return text;
}

std::string RTSPClient::subsessionTarget(Target const& target, bool sessionUrlOnly) {
  char const *prefix, *separator, *suffix;
  subsessionUrlParts(target, prefix, separator, suffix);
  if (sessionUrlOnly) return prefix;
  return std::string(prefix) + separator + suffix;
}

// ---- Reading ------------------------------------------------------------

bool RTSPClient::awaitResponse(char const* tag, unsigned& bytesRead, unsigned& statusCode,
                               char*& firstLine, char*& nextLineStart, bool require200) {
  return fExchange.awaitResponse(fInputSocketNum, fAwaitedCSeq, tag, bytesRead, statusCode,
                                 firstLine, nextLineStart, require200);
}

// ---- OPTIONS, DESCRIBE, ANNOUNCE -----------------------------------------

char* RTSPClient::sendOptions(char const* url) {
  RequestLock requests(fRequestMutex);
  if (!openConnection(url)) return nullptr;
  std::string request = T::optionsRequest(url, nextCSeq(), fUserAgentHeader);
  if (!sendRequest(request.c_str(), "OPTIONS", true)) return nullptr;
  char* nextLineStart = nullptr;
  if (!awaitOk("OPTIONS", nextLineStart)) return nullptr;
  char* result = nullptr;
  while (char* line = RTSPExchange::takeNextLine(nextLineStart)) {
    std::string_view value;
    if (T::caseInsensitivePrefix(line, "Public: ", value)) replace(result, copyOf(value));
  }
  return result;
}

char* RTSPClient::describeUrl(char const* url, Authenticator* authenticator,
                              bool allowKasennaProtocol) {
  RequestLock requests(fRequestMutex);
  return describeWithRedirects(url, authenticator, allowKasennaProtocol, 0, false);
}

char* RTSPClient::describeWithRedirects(char const* url, Authenticator* authenticator,
                                        bool allowKasennaProtocol, unsigned redirectsFollowed,
                                        bool kasennaRetried) {
  fLastError = 0;
  char* userName = nullptr;
  char* password = nullptr;
  if (authenticator == nullptr && parseUrlCredentials(url, userName, password)) {
    char* result = RTSPExchange::withCredentials<char*>(
        userName, password, fCurrentAuthenticator, [&](Authenticator* local) {
          return describeWithRedirects(url, local, allowKasennaProtocol, redirectsFollowed,
                                       kasennaRetried);
        });
    delete[] userName;
    delete[] password;
    return result;
  }

  auto fail = [this]() -> char* {
    if (fLastError != 1) fLastError = 2;
    return nullptr;
  };
  if (!openConnection(url)) return fail();
  fCurrentAuthenticator.reset();

  char* auth = RTSPExchange::authorizationHeader(authenticator, "DESCRIBE", url);
  std::string request =
      T::describeRequest(url, nextCSeq(), allowKasennaProtocol, auth, fUserAgentHeader);
  delete[] auth;
  if (!sendRequest(request.c_str(), "DESCRIBE", true)) return fail();

  unsigned bytesRead = 0, statusCode = 0;
  char *firstLine = nullptr, *nextLineStart = nullptr;
  if (!awaitResponse("DESCRIBE", bytesRead, statusCode, firstLine, nextLineStart, false))
    return fail();
  std::string wholeResponse(firstLine, bytesRead);
  char* bodyStart = firstLine + bytesRead;
  unsigned room = fResponseBufferSize - unsigned(bodyStart - fResponseBuffer);

  bool redirect = statusCode == 301 || statusCode == 302;
  if (!redirect && statusCode != 200) {
    RTSPExchange::takeAuthChallenge(statusCode, nextLineStart, authenticator);
    fExchange.setMaskedResultMsg(firstLine);
    return fail();
  }

  long long contentLength = -1;
  bool sawEmptyLine = false;
  while (char* line = RTSPExchange::takeNextLine(nextLineStart)) {
    if (line[0] == '\0') {
      sawEmptyLine = true;
      break;
    }
    std::string word;
    if (T::contentLength(line, contentLength)) {
      if (contentLength < 0) {
        fExchange.setMaskedResultMsg("Bad \"Content-length:\" header: \"", line, "\"");
        return fail();
      }
    } else if (T::contentBase(line, word)) {
      if (!word.empty()) replace(fBaseUrl, copyOf(word));
    } else if (T::headerWord(line, "Server:", word)) {
      if (word.compare(0, 7, "Kasenna") == 0) fServerIsKasenna = 1;
    } else if (redirect && T::headerWord(line, "Location:", word)) {
      envir() << "Redirecting to the new URL \"" << T::mask(word).c_str() << "\"\n";
      if (redirectsFollowed >= kMaxRedirects) {
        std::string limit = std::to_string(kMaxRedirects);
        envir().setResultMsg("DESCRIBE: more than ", limit.c_str(), " redirections");
        return fail();
      }
      reset();
      return describeWithRedirects(word.c_str(), nullptr, false, redirectsFollowed + 1,
                                   kasennaRetried);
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
  if (!fExchange.readDescription(fInputSocketNum, bodyStart, room, contentLength, description))
    return fail();

  switch (fExchange.convertKasenna(fServerIsKasenna, kasennaRetried, description,
                                   fKasennaContentType, fServerAddress, url)) {
    case RTSPExchange::Kasenna::askAgain:
      return describeWithRedirects(url, authenticator, true, redirectsFollowed, true);
    case RTSPExchange::Kasenna::failed:
      return fail();
    default:
      break;
  }
  return copyOf(description);
}

char* RTSPClient::describeWithCredentials(char const* url, char const* userName,
                                          char const* password) {
  RequestLock requests(fRequestMutex);
  return RTSPExchange::withCredentials<char*>(
      userName, password, fCurrentAuthenticator,
      [&](Authenticator* local) { return describeUrl(url, local); });
}

bool RTSPClient::announceSdp(char const* url, char const* sdpDescription,
                             Authenticator* authenticator) {
  RequestLock requests(fRequestMutex);
  if (!openConnection(url)) return false;
  fCurrentAuthenticator.reset();
  char* auth = RTSPExchange::authorizationHeader(authenticator, "ANNOUNCE", url);
  std::string request = T::announceRequest(url, nextCSeq(), auth, orEmpty(sdpDescription));
  delete[] auth;
  if (!sendRequest(request.c_str(), "ANNOUNCE", true)) return false;
  unsigned bytesRead = 0, statusCode = 0;
  char *firstLine = nullptr, *nextLineStart = nullptr;
  if (!awaitResponse("ANNOUNCE", bytesRead, statusCode, firstLine, nextLineStart, false))
    return false;
  if (statusCode == 200) return true;
  RTSPExchange::takeAuthChallenge(statusCode, nextLineStart, authenticator);
  fExchange.setMaskedResultMsg("cannot handle ANNOUNCE response: ", firstLine);
  return false;
}

bool RTSPClient::announceWithCredentials(char const* url, char const* sdpDescription,
                                         char const* userName, char const* password) {
  RequestLock requests(fRequestMutex);
  return RTSPExchange::withCredentials<bool>(
      userName, password, fCurrentAuthenticator,
      [&](Authenticator* local) { return announceSdp(url, sdpDescription, local); });
}

// ---- SETUP --------------------------------------------------------------

bool RTSPClient::setupCore(Target const& target, char const* protocolName, unsigned clientPort,
                           uint32_t endpointAddress, bool streamOutgoing, bool streamUsingTCP,
                           SetupAnswer& answer) {
  RequestLock requests(fRequestMutex);
  bool rawUdp = std::strcmp(orEmpty(protocolName), "UDP") == 0;
  std::string transportHeader;
  if (streamUsingTCP) {
    transportHeader = T::setupTransportHeader(rawUdp, true, false, streamOutgoing,
                                              fTCPChannelCounter);
    fTCPChannelCounter = uint8_t(fTCPChannelCounter + 2);
    fChannelThread = pthread_self();
    if (fHandedOverTrigger == 0)
      fHandedOverTrigger =
          envir().taskScheduler().createEventTrigger(&handedOverRequestsTriggered);
  } else {
    if (clientPort == 0) {
      envir().setResultMsg("Client port number unknown\n");
      return false;
    }
    transportHeader = T::setupTransportHeader(rawUdp, false, IsMulticastAddress(endpointAddress),
                                              streamOutgoing, clientPort);
  }
  char const *prefix, *separator, *suffix;
  subsessionUrlParts(target, prefix, separator, suffix);
  std::string auth = authorizationFor("SETUP");
  std::string request =
      T::setupRequest(prefix, separator, suffix, rawUdp, nextCSeq(), transportHeader,
                      T::sessionHeader(fLastSessionId), auth, fUserAgentHeader);
  if (!sendRequest(request.c_str(), "SETUP", true)) return false;

  char* nextLineStart = nullptr;

  if (!awaitOk("SETUP", nextLineStart)) return false;

  bool haveSession = false;
  while (char* line = RTSPExchange::takeNextLine(nextLineStart)) {
    std::string id;
    if (T::sessionId(line, id)) {
      answer.sessionId = id;
      haveSession = true;
      replace(fLastSessionId, copyOf(id));
      continue;
    }
    T::Transport t = T::transport(line);
    if (t.recognised) answer.transport = t;
  }
  if (!haveSession) {
    envir().setResultMsg("\"Session:\" header is missing in the response");
    return false;
  }
  return true;
}

uint32_t RTSPClient::announcedSource(T::Transport const& transport) {
  in_addr source{};
  if (!transport.recognised || transport.address.empty() ||
      inet_pton(AF_INET, transport.address.c_str(), &source) != 1 ||
      IsMulticastAddress(source.s_addr))
    return 0;
  return source.s_addr;
}

// ---- PLAY, PAUSE, RECORD, SET_PARAMETER, TEARDOWN -------------------------

bool RTSPClient::answerNeedsTheLoop() const {
  // Over TCP before the first PLAY the answer is read; off the loop thread
  // that would race the loop's own reading of the connection. Without a
  // trigger the request is sent as before, its answer left unread.
  return fTCPChannelCounter != 0 && !fPlaySent && fHandedOverTrigger != 0 && !readsResponses();
}

void RTSPClient::handToTheLoop(std::function<void()> request) {
  {
    std::lock_guard<std::mutex> lock(fHandedOverMutex);
    fHandedOver.push_back(std::move(request));
  }
  envir().taskScheduler().triggerEvent(fHandedOverTrigger, this);
}

void RTSPClient::handedOverRequestsTriggered(void* clientData) {
  RTSPClient* self = static_cast<RTSPClient*>(clientData);
  RequestLock requests(self->fRequestMutex);
  self->runHandedOverRequests();
}

void RTSPClient::runHandedOverRequests() {
  // A handed-over request runs this again on its way; only the outer call
  // sends, so they go out in the order they were made.
  if (fHandedOverTrigger == 0 || fRunningHandedOver || !readsResponses()) return;
  fRunningHandedOver = true;
  struct Done {
    bool& running;
    ~Done() { running = false; }
  } done{fRunningHandedOver};
  while (true) {
    std::function<void()> request;
    {
      std::lock_guard<std::mutex> lock(fHandedOverMutex);
      if (fHandedOver.empty()) return;
      request = std::move(fHandedOver.front());
      fHandedOver.pop_front();
    }
    request();
  }
}

bool RTSPClient::readsResponses() const {
  // With channels assigned, only the loop thread may read the connection.
  return fTCPChannelCounter == 0 || pthread_equal(fChannelThread, pthread_self());
}

bool RTSPClient::sendSessionRequest(char const* requestText, char const* tag,
                                    bool readResponse) {
  if (!sendRequest(requestText, tag, true)) return false;
  if (!readResponse) {
    fExchange.noteUnread(fAwaitedCSeq);
    return true;
  }
  char* nextLineStart = nullptr;
  return awaitOk(tag, nextLineStart);
}

bool RTSPClient::awaitOk(char const* tag, char*& nextLineStart) {
  unsigned bytesRead = 0, statusCode = 0;
  char* firstLine = nullptr;
  return awaitResponse(tag, bytesRead, statusCode, firstLine, nextLineStart, true);
}

namespace {
bool noSession(UsageEnvironment& environment, char const* id) {
  if (id != nullptr) return false;
  environment.setResultMsg("No RTSP session is currently in progress\n");
  return true;
}
}  // namespace

bool RTSPClient::playSessionCore(char const* sessionControlPath, float& sessionScale,
                                 float start, float end, float scale) {
  RequestLock requests(fRequestMutex);
  if (answerNeedsTheLoop()) {
    float* sessionScaleOf = &sessionScale;
    handToTheLoop([this, sessionControlPath, sessionScaleOf, start, end, scale] {
      if (!playSessionCore(sessionControlPath, *sessionScaleOf, start, end, scale))
        envir() << "Handed-over PLAY failed: " << envir().getResultMsg() << "\n";
    });
    return true;
  }
  runHandedOverRequests();
  if (noSession(envir(), fLastSessionId)) return false;
  std::string auth = authorizationFor("PLAY");
  std::string request = T::playRequest(
      sessionUrl(sessionControlPath), nextCSeq(), fLastSessionId,
      T::scaleHeader(sessionScale, scale), T::rangeHeader(start, end), auth, fUserAgentHeader);
  if (!sendRequest(request.c_str(), "PLAY", true)) return false;

  bool leftUnread = fTCPChannelCounter != 0 && (fPlaySent || !readsResponses());
  if (leftUnread) fExchange.noteUnread(fAwaitedCSeq);
  if (!leftUnread) {
    char* nextLineStart = nullptr;
    if (!awaitOk("PLAY", nextLineStart)) return false;
    while (char* line = RTSPExchange::takeNextLine(nextLineStart)) {
      float value = 0;
      if (T::scale(line, value)) {
        sessionScale = value;
        break;
      }
    }
  }
  fPlaySent = true;
  return true;
}

bool RTSPClient::playSubsessionCore(Target const& target, char const* sessionId,
                                    float& subsessionScale, float start, float end, float scale,
                                    bool bareUrl, T::RtpInfo& info) {
  RequestLock requests(fRequestMutex);
  if (noSession(envir(), sessionId)) return false;
  std::string request = T::playRequest(
      subsessionTarget(target, bareUrl || fServerIsKasenna), nextCSeq(), sessionId,
      T::scaleHeader(subsessionScale, scale), T::rangeHeader(start, end),
      authorizationFor("PLAY"), fUserAgentHeader);
  if (!sendRequest(request.c_str(), "PLAY", true)) return false;
  char* nextLineStart = nullptr;
  if (!awaitOk("PLAY", nextLineStart)) return false;
  while (char* line = RTSPExchange::takeNextLine(nextLineStart)) {
    float value = 0;
    if (!T::rtpInfo(line, info) && T::scale(line, value)) subsessionScale = value;
  }
  return true;
}

bool RTSPClient::pauseCore(char const* sessionControlPath) {
  RequestLock requests(fRequestMutex);
  runHandedOverRequests();
  if (noSession(envir(), fLastSessionId)) return false;
  std::string auth = authorizationFor("PAUSE");
  std::string request = T::pauseRequest(sessionUrl(sessionControlPath), nextCSeq(),
                                        fLastSessionId, auth, fUserAgentHeader);
  return sendSessionRequest(request.c_str(), "PAUSE", fTCPChannelCounter == 0);
}

bool RTSPClient::pauseSubsessionCore(Target const& target, char const* sessionId) {
  RequestLock requests(fRequestMutex);
  if (noSession(envir(), sessionId)) return false;
  std::string request = T::pauseRequest(subsessionTarget(target, fServerIsKasenna), nextCSeq(), sessionId,
                                        authorizationFor("PAUSE"), fUserAgentHeader);
  return sendSessionRequest(request.c_str(), "PAUSE", fTCPChannelCounter == 0);
}

bool RTSPClient::recordSubsessionCore(Target const& target, char const* sessionId) {
  RequestLock requests(fRequestMutex);
  if (noSession(envir(), sessionId)) return false;
  std::string request = T::recordRequest(subsessionTarget(target, false), nextCSeq(), sessionId,
                                        authorizationFor("RECORD"), fUserAgentHeader);
  return sendSessionRequest(request.c_str(), "RECORD", true);
}

bool RTSPClient::setSessionParameter(MediaSession& session, char const* parameterName,
                                     char const* parameterValue) {
  RequestLock requests(fRequestMutex);
  if (answerNeedsTheLoop()) {
    MediaSession* target = &session;
    std::string name = orEmpty(parameterName), value = orEmpty(parameterValue);
    handToTheLoop([this, target, name, value] {
      if (!setSessionParameter(*target, name.c_str(), value.c_str()))
        envir() << "Handed-over SET_PARAMETER failed: " << envir().getResultMsg() << "\n";
    });
    return true;
  }
  runHandedOverRequests();
  if (noSession(envir(), fLastSessionId)) return false;
  std::string auth = authorizationFor("SET_PARAMETER");
  std::string request =
      T::setParameterRequest(orEmpty(fBaseUrl), nextCSeq(), fLastSessionId, auth,
                             fUserAgentHeader, orEmpty(parameterName), orEmpty(parameterValue));
  bool leftUnread = fTCPChannelCounter != 0 && (fPlaySent || !readsResponses());
  return sendSessionRequest(request.c_str(), "SET_PARAMETER", !leftUnread);
}

bool RTSPClient::teardownCore(char const* sessionControlPath) {
  RequestLock requests(fRequestMutex);
  runHandedOverRequests();
  if (noSession(envir(), fLastSessionId)) return false;
  std::string auth = authorizationFor("TEARDOWN");
  std::string request = T::teardownRequest(sessionUrl(sessionControlPath), nextCSeq(),
                                           fLastSessionId, auth, fUserAgentHeader);
  bool read = fTCPChannelCounter == 0;
  if (!sendSessionRequest(request.c_str(), "TEARDOWN", read)) return false;
  if (read) replace(fLastSessionId, nullptr);
  return true;
}

bool RTSPClient::teardownSubsessionCore(Target const& target, char const* sessionId) {
  RequestLock requests(fRequestMutex);
  if (noSession(envir(), sessionId)) return false;
  std::string request = T::teardownRequest(subsessionTarget(target, false), nextCSeq(), sessionId,
                                        authorizationFor("TEARDOWN"), fUserAgentHeader);
  return sendSessionRequest(request.c_str(), "TEARDOWN", fTCPChannelCounter == 0);
}
