/*
 * Opens the connection to an RTSP server, writes requests on it and serves as the carrier of the
 * shared request flow in fExchange. The exchange calls back into openFor, sendText and
 * answerSocket; with a tunnel port set, requests leave base64 encoded on a second socket while
 * answers still arrive on the first. The session cores take the request lock and pass their work
 * to the exchange. Session PLAY and SET_PARAMETER may instead be queued for the loop thread, whose
 * later session requests empty that queue first. A single eventfd, set by cancelWaits, ends
 * connects, sends and answer waits.
 */
#include "transport/rtsp/RTSPClient.h"

#include "transport/rtsp/RTSPClientText.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "transport/framework/NetAddress.h"
#include "transport/framework/NetAddressList.h"
#include "transport/framework/Base64.h"
#include "transport/framework/GroupsockHelper.h"
#include "transport/rtp/StreamSocketIO.h"

namespace T = RTSPClientText;

namespace {

// Process-wide counters, incremented before use.
std::atomic<unsigned> gCSeq{0};
std::atomic<unsigned> gSessionCookieCounter{0};

// The encoder returns a new[] array, which is copied as a null-terminated text and then released
// here, so callers have nothing to free.
std::string base64(std::string_view data) {
  char* encoded = base64Encode(data.data(), unsigned(data.size()));
  std::string text(encoded);
  delete[] encoded;
  return text;
}

// A string_view need not end in a null, so the length is copied explicitly and the terminator
// added: "bob" takes 4 bytes. The caller releases the result with delete[].
char* copyOf(std::string_view text) {
  char* copy = new char[text.size() + 1];
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

char const* orEmpty(char const* text) { return text == nullptr ? "" : text; }

}  // namespace

// ---- Creation and lookup ------------------------------------------------

RTSPClient* RTSPClient::createNew(UsageEnvironment& environment, int /*verbosityLevel*/,
                                  char const* applicationName, uint16_t tunnelPort) {
  return new RTSPClient(environment, applicationName, tunnelPort);
}

RTSPClient::RTSPClient(UsageEnvironment& environment, char const* applicationName,
                       uint16_t tunnelPort)
    : RTSPClientBase(environment, RTSPExchange::Manner{}, gCSeq,
                     T::userAgentHeader(orEmpty(applicationName)), true),
      fTunnelPort(tunnelPort),
      fCancelFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // The exchange belongs to the base and is built before fCancelFd exists, so the descriptor can
  // be passed on only here in the body.
  fExchange.setCancelFd(fCancelFd);
}

RTSPClient::~RTSPClient() {
  if (fHandedOverTrigger != 0) envir().taskScheduler().deleteEventTrigger(fHandedOverTrigger);
  // The connection closes after this, in the base; the cancellation
  // descriptor goes first, so it is no longer the connection's.
  StreamSocketIO::setCancelFd(fConnection.input, -1);
  if (fCancelFd >= 0) ::close(fCancelFd);
}

bool RTSPClient::isRTSPClient() const { return true; }

// On failure result is null and the environment holds a message. The isRTSPClient check is what
// makes the static_cast below valid, since a name may belong to another kind of medium.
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
  // The suffix is turned back into a pointer into the caller's url, so it lives only as long as
  // that text does.
  if (urlSuffix != nullptr) *urlSuffix = url + (suffix.data() - url);
  return true;
}

// The two outputs are assigned only on success; after false they hold whatever the caller put
// there, so they must not be freed on that path unless they were set beforehand.
bool RTSPClient::parseUrlCredentials(char const* url, char*& userName, char*& password) {
  std::string user, pass;
  if (url == nullptr || !T::urlCredentials(url, user, pass)) return false;
  userName = copyOf(user);
  password = copyOf(pass);
  return true;
}

// ---- Connection ---------------------------------------------------------

bool RTSPClient::openFor(char const* url) {
  NetAddress destination;
  uint16_t urlPort = 0;
  char const* urlSuffix = nullptr;
  // The URL is parsed before the reuse check, so a URL that cannot be split or resolved fails the
  // call even while a connection is open, and the common exit then closes that connection.
  bool ok = parseRtspUrl(envir(), url, destination, urlPort, &urlSuffix);
  if (ok && fConnection.input >= 0) return true;  // reused whatever host the URL names
  if (ok) {
    // A tunnel port overrides the URL's port: with tunnel port 8080 and a URL naming 554, the
    // connect goes to 8080.
    uint16_t port = fTunnelPort != 0 ? fTunnelPort : urlPort;
    // Input and output start as the same descriptor. They differ only after setupHttpTunneling
    // opens the POST side.
    fConnection.input = fConnection.output = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fConnection.input < 0) {
      envir().setResultErrMsg("unable to create stream socket: ");
      ok = false;
    } else {
      fConnection.serverAddress = destination.ipv4Address();
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(port);
      to.sin_addr.s_addr = fConnection.serverAddress;
      if (!connectUnlessCancelled(to)) {
        envir().setResultErrMsg("Couldn't connect to server: ");
        ok = false;
      } else {
        int on = 1;
        setsockopt(fConnection.input, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
        // The RTCP frames written on the connection end their waits on the
        // cancellation too.
        StreamSocketIO::setCancelFd(fConnection.input, fCancelFd);
        if (fTunnelPort != 0 && !setupHttpTunneling(urlSuffix)) ok = false;
      }
    }
  }
  if (!ok) fConnection.close();
  return ok;
}

void RTSPClient::cancelWaits() {
  // The flag stops a connect that has not begun yet, and the eventfd wakes waits already in poll.
  // The descriptor is not read here afterwards, so it stays readable and later waits end too.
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
  int socketNum = fConnection.input;
  // The socket is made non-blocking just for the connect, so that the wait can take place in poll
  // next to the cancellation descriptor. The old flags are kept to be put back below.
  int flags = fcntl(socketNum, F_GETFL, 0);
  if (fCancelled.load() || flags < 0 || fcntl(socketNum, F_SETFL, flags | O_NONBLOCK) != 0) {
    if (fCancelled.load()) errno = ECANCELED;
    return false;
  }
  int rc = ::connect(socketNum, reinterpret_cast<sockaddr const*>(&to), sizeof to);
  int error = rc == 0 ? 0 : errno;
  // After EINTR the kernel carries on with the connect, so the loop waits for its outcome instead
  // of calling connect again.
  while (error == EINPROGRESS || error == EINTR || error == EALREADY) {
    struct pollfd fds[2] = {{socketNum, POLLOUT, 0}, {fCancelFd, POLLIN, 0}};
    int ready = ::poll(fds, fCancelFd >= 0 ? 2 : 1, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    // Cancellation is looked at first, so it wins when both descriptors are ready in the same
    // poll.
    if (fCancelFd >= 0 && (fds[1].revents & POLLIN) != 0) {
      error = ECANCELED;
      break;
    }
    if (fds[0].revents == 0) continue;
    socklen_t length = sizeof error;
    // Writability only says the attempt is over. SO_ERROR tells how it ended: 0 when connected, or
    // a code such as ECONNREFUSED, which becomes the result.
    if (getsockopt(socketNum, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    break;
  }
  // Blocking mode is restored on success and failure alike. errno is assigned last because fcntl
  // may change it, and the caller builds its message after this returns.
  fcntl(socketNum, F_SETFL, flags);
  errno = error;
  return error == 0;
}

// Builds the tunnel from two HTTP requests that carry the same cookie, by which the server can
// pair them: the GET connection brings answers, the POST connection takes requests. The GET has to
// be answered before the second socket is opened. On entry input and output are still the same
// socket, so the GET goes out on the one that openFor connected.
bool RTSPClient::setupHttpTunneling(char const* urlSuffix) {
  envir() << "Requesting RTSP-over-HTTP tunneling (on port " << unsigned(fTunnelPort)
          << ")\n\n";
  if (urlSuffix == nullptr || urlSuffix[0] == '\0') urlSuffix = "/";

  std::string cookie = RTSPExchange::tunnelCookie(++gSessionCookieCounter);

  std::string get = T::tunnelGetRequest(urlSuffix, fExchange.userAgentHeader(), cookie);
  if (!sendRequest(get.c_str(), "HTTP GET", false)) return false;
  unsigned bytesRead = 0, statusCode = 0;
  char *firstLine = nullptr, *nextLineStart = nullptr;
  if (!fExchange.awaitResponse(fConnection.input, 0, "HTTP GET", bytesRead, statusCode, firstLine,
                               nextLineStart, true))
    return false;

  fConnection.output = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fConnection.output < 0) {
    envir().setResultErrMsg("unable to create stream socket: ");
    // Output goes back to the input descriptor, so the connection that openFor closes after this
    // failure does not hold a -1.
    fConnection.output = fConnection.input;
    return false;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(fTunnelPort);
  to.sin_addr.s_addr = fConnection.serverAddress;
  if (::connect(fConnection.output, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    envir().setResultErrMsg("connect() failed: ");
    return false;
  }
  std::string post = T::tunnelPostRequest(urlSuffix, fExchange.userAgentHeader(), cookie);
  // No answer to the POST is awaited. From here on sendRequest writes to this second socket.
  return sendRequest(post.c_str(), "HTTP POST", false);
}

// ---- Sending ------------------------------------------------------------

bool RTSPClient::sendRequest(char const* requestText, char const* tag, bool mayEncode) {
  envir() << "Sending request: " << T::mask(requestText).c_str() << "\n";
  std::string encoded;
  char const* data = requestText;
  size_t size = std::strlen(requestText);
  // The GET and POST that set the tunnel up pass mayEncode as false, because the HTTP server must
  // read them as plain text. Requests from sendText are encoded whenever a tunnel port is set.
  if (fTunnelPort != 0 && mayEncode) {
    encoded = base64(std::string_view(requestText, size));
    // Base64 is easily reversed, so the encoded form is logged only for requests without
    // credentials; the line above logs the masked text.
    if (!T::carriesCredentials(requestText))
      envir() << "\tThe request was base-64 encoded to: " << encoded.c_str() << "\n\n";
    data = encoded.c_str();
    size = encoded.size();
  }
  // Like the connect and the response waits, a send waiting for room ends
  // once the waits are cancelled.
  if (StreamSocketIO::sendAll(fConnection.output, data, unsigned(size),
                              StreamSocketIO::TIMEOUT_MICROSECONDS, fCancelFd))
    return true;
  // A TEARDOWN that cannot be sent still returns false but sets no message, so an earlier result
  // message is left in place.
  if (std::strstr(requestText, "TEARDOWN") == nullptr) {
    std::string prefix = std::string(orEmpty(tag)) + " send() failed: ";
    envir().setResultErrMsg(prefix.c_str());
  }
  return false;
}

bool RTSPClient::sendText(std::string const& request, char const* command) {
  return sendRequest(request.c_str(), command, true);
}

// Answers come in on the input side for every command, also when a tunnel sends the requests
// elsewhere.
int RTSPClient::answerSocket(char const* /*command*/) { return fConnection.input; }

// ---- SETUP --------------------------------------------------------------

bool RTSPClient::setupCore(Target const& target, char const* protocolName, unsigned clientPort,
                           uint32_t endpointAddress, bool streamOutgoing, bool streamUsingTCP,
                           SetupAnswer& answer) {
  RequestLock requests(*this);
  return fExchange.setup(target, protocolName, clientPort, endpointAddress, streamOutgoing,
                         streamUsingTCP, answer);
}

void RTSPClient::channelsAssigned() {
  // The thread running the SETUP becomes the one allowed to read the connection. The trigger is
  // created once and kept for later SETUPs; while it is 0, nothing is handed over.
  fChannelThread = pthread_self();
  if (fHandedOverTrigger == 0)
    fHandedOverTrigger = envir().taskScheduler().createEventTrigger(&handedOverRequestsTriggered);
}

// Returns the address in network byte order. A host name, an IPv6 text, a multicast group or an
// unrecognised header gives 0.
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
  return fExchange.channelsAssigned() && !fExchange.playSent() && fHandedOverTrigger != 0 &&
         !readsMediaConnection();
}

void RTSPClient::handToTheLoop(std::function<void()> request) {
  {
    // The queue has its own mutex, held just for the push and released before the trigger is
    // raised, so the loop thread can take the request at once.
    std::lock_guard<std::mutex> lock(fHandedOverMutex);
    fHandedOver.push_back(std::move(request));
  }
  envir().taskScheduler().triggerEvent(fHandedOverTrigger, this);
}

// clientData is the client that handToTheLoop passed to triggerEvent. The request lock is taken
// before the queue is run, as for a direct request.
void RTSPClient::handedOverRequestsTriggered(void* clientData) {
  RTSPClient* self = static_cast<RTSPClient*>(clientData);
  RequestLock requests(*self);
  self->runHandedOverRequests();
}

void RTSPClient::runHandedOverRequests() {
  // A handed-over request runs this again on its way; only the outer call
  // sends, so they go out in the order they were made.
  if (fHandedOverTrigger == 0 || fRunningHandedOver || !readsMediaConnection()) return;
  fRunningHandedOver = true;
  // Clears the flag on whichever way the function is left, an exception from a request included;
  // otherwise later calls would return early and the queue would stay unsent.
  struct Done {
    bool& running;
    ~Done() { running = false; }
  } done{fRunningHandedOver};
  while (true) {
    std::function<void()> request;
    {
      std::lock_guard<std::mutex> lock(fHandedOverMutex);
      if (fHandedOver.empty()) return;
      // The request is moved out and the mutex released before it runs, so other threads can queue
      // more during its network exchange. The loop picks those up as well before it returns.
      request = std::move(fHandedOver.front());
      fHandedOver.pop_front();
    }
    request();
  }
}

bool RTSPClient::readsMediaConnection() const {
  // With channels assigned, only the loop thread may read the connection.
  return !fExchange.channelsAssigned() || pthread_equal(fChannelThread, pthread_self());
}

// When handed over, true means queued, not played; a later failure reaches only the log. On the
// loop thread the lambda calls this function again, where answerNeedsTheLoop is false, so the
// request is then really sent. The path pointer and the address of the scale are captured, not
// their contents, so both must stay valid until then.
bool RTSPClient::playSessionCore(char const* sessionControlPath, float& sessionScale,
                                 float start, float end, float scale) {
  RequestLock requests(*this);
  if (answerNeedsTheLoop()) {
    float* sessionScaleOf = &sessionScale;
    handToTheLoop([this, sessionControlPath, sessionScaleOf, start, end, scale] {
      if (!playSessionCore(sessionControlPath, *sessionScaleOf, start, end, scale))
        envir() << "Handed-over PLAY failed: " << envir().getResultMsg() << "\n";
    });
    return true;
  }
  runHandedOverRequests();
  return fExchange.playSession(sessionControlPath, sessionScale, start, end, scale);
}

bool RTSPClient::playSubsessionCore(Target const& target, char const* sessionId,
                                    float& subsessionScale, float start, float end, float scale,
                                    bool bareUrl, T::RtpInfo& info) {
  RequestLock requests(*this);
  return fExchange.playSubsession(target, sessionId, subsessionScale, start, end, scale, bareUrl,
                                  info);
}

bool RTSPClient::pauseCore(char const* sessionControlPath) {
  RequestLock requests(*this);
  // Off the loop thread this does nothing once channels are assigned, and queued requests stay
  // with the loop.
  runHandedOverRequests();
  return fExchange.pauseSession(sessionControlPath);
}

bool RTSPClient::pauseSubsessionCore(Target const& target, char const* sessionId) {
  RequestLock requests(*this);
  return fExchange.pauseSubsession(target, sessionId);
}

bool RTSPClient::recordSubsessionCore(Target const& target, char const* sessionId) {
  RequestLock requests(*this);
  return fExchange.recordSubsession(target, sessionId);
}

bool RTSPClient::setSessionParameter(MediaSession& session, char const* parameterName,
                                     char const* parameterValue) {
  RequestLock requests(*this);
  if (answerNeedsTheLoop()) {
    MediaSession* target = &session;
    // Name and value are copied because the caller's texts may be gone by the time the loop thread
    // runs the request. The session is passed along only for the signature; the exchange receives
    // just the name and value.
    std::string name = orEmpty(parameterName), value = orEmpty(parameterValue);
    handToTheLoop([this, target, name, value] {
      if (!setSessionParameter(*target, name.c_str(), value.c_str()))
        envir() << "Handed-over SET_PARAMETER failed: " << envir().getResultMsg() << "\n";
    });
    return true;
  }
  runHandedOverRequests();
  return fExchange.setParameter(parameterName, parameterValue);
}

bool RTSPClient::teardownCore(char const* sessionControlPath) {
  RequestLock requests(*this);
  // On the loop thread, requests still queued go out before the session is ended.
  runHandedOverRequests();
  return fExchange.teardownSession(sessionControlPath);
}

bool RTSPClient::teardownSubsessionCore(Target const& target, char const* sessionId) {
  RequestLock requests(*this);
  return fExchange.teardownSubsession(target, sessionId);
}
