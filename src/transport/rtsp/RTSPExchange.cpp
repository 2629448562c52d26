#include "transport/rtsp/RTSPExchange.h"

#include "transport/eventloop/MonotonicDeadline.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "transport/framework/Base64.h"
#include "transport/rtsp/RTSPClientText.h"

namespace T = RTSPClientText;

namespace {

// Responses to earlier requests skipped while waiting for one; beyond that
// the server is not answering this request.
constexpr unsigned kMaxSkippedResponses = 100;

char* copyOf(std::string_view text) {
  char* copy = new char[text.size() + 1];
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

}  // namespace

RTSPExchange::RTSPExchange(UsageEnvironment& environment, char* responseBuffer,
                           unsigned bufferSize, bool logging)
    : fEnv(environment),
      fResponseBuffer(responseBuffer),
      fResponseBufferSize(bufferSize),
      fLogging(logging) {}

int64_t RTSPExchange::nowMs() { return MonotonicDeadline::nowMicroseconds() / 1000; }

void RTSPExchange::noteUnread(unsigned cseq) {
  if (cseq == 0) return;
  if (fUnreadCSeqs.size() >= kMaxUnreadCSeqs) fUnreadCSeqs.erase(fUnreadCSeqs.begin());
  fUnreadCSeqs.push_back(cseq);
}

bool RTSPExchange::takeUnread(unsigned cseq) {
  for (auto it = fUnreadCSeqs.begin(); it != fUnreadCSeqs.end(); ++it) {
    if (*it != cseq) continue;
    fUnreadCSeqs.erase(it);
    return true;
  }
  return false;
}

void RTSPExchange::setMaskedResultMsg(char const* msg1, char const* msg2, char const* msg3) {
  std::string text = T::mask(std::string(msg1) + msg2 + msg3);
  fEnv.setResultMsg(text.c_str());
}

// ---- Reading ------------------------------------------------------------

namespace {

// As MonotonicDeadline::waitForSocket, ending early (-1, ECANCELED) once
// cancelFd is readable.
int waitUnlessCancelled(int socketNum, int cancelFd, MonotonicDeadline const& deadline) {
  while (true) {
    int64_t left = deadline.remainingMicroseconds();
    if (left <= 0) return 0;
    int64_t ms = (left + 999) / 1000;
    struct pollfd fds[2] = {{socketNum, POLLIN, 0}, {cancelFd, POLLIN, 0}};
    int ready = poll(fds, 2, ms > 0x7FFFFFFF ? 0x7FFFFFFF : int(ms));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if ((fds[1].revents & POLLIN) != 0) {
      errno = ECANCELED;
      return -1;
    }
    if (fds[0].revents != 0) return 1;
  }
}

}  // namespace

int RTSPExchange::readSome(int socketNum, char* buffer, unsigned size, int64_t deadlineMs) {
  MonotonicDeadline deadline = MonotonicDeadline::after((deadlineMs - nowMs()) * 1000);
  while (true) {
    int ready = fCancelFd >= 0 ? waitUnlessCancelled(socketNum, fCancelFd, deadline)
                               : deadline.waitForSocket(socketNum, POLLIN);
    if (ready < 0) return -1;
    if (ready == 0) {
      errno = ETIMEDOUT;
      return 0;
    }
    ssize_t n = ::recv(socketNum, buffer, size, 0);
    if (n > 0) return int(n);
    if (n == 0) {
      errno = ECONNRESET;
      return 0;
    }
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
  }
}

bool RTSPExchange::readByte(int socketNum, char& c, int64_t deadlineMs) {
  return readSome(socketNum, &c, 1, deadlineMs) == 1;
}

unsigned RTSPExchange::readResponseHeader(int socketNum, char*& start, unsigned bufferSize) {
  fHeaderFramingFault = false;
  if (bufferSize == 0) return 0;
  char* buffer = start;
  buffer[0] = '\0';
  char c = 0;
  // The whole header must come within the limit, not each byte of it: a
  // peer dripping bytes would otherwise hold the request for ever.
  int64_t headerDeadline = 0;
  while (true) {
    headerDeadline = nowMs() + fReadLimitMs;
    if (!readByte(socketNum, c, headerDeadline)) return 0;
    if (c != '$') break;
    // An interleaved frame before the response: read it whole and drop it,
    // whether or not channels are assigned (a response never starts with '$').
    int64_t deadline = nowMs() + fReadLimitMs;
    char head[3];
    for (char& h : head)
      if (!readByte(socketNum, h, deadline)) return 0;
    unsigned channel = static_cast<unsigned char>(head[0]);
    unsigned length = (unsigned(static_cast<unsigned char>(head[1])) << 8) |
                      static_cast<unsigned char>(head[2]);
    char scratch[1024];
    for (unsigned left = length; left > 0;) {
      int n = readSome(socketNum, scratch, left < sizeof scratch ? left : unsigned(sizeof scratch),
                       deadline);
      if (n <= 0) return 0;
      left -= unsigned(n);
    }
    if (fLogging)
      fEnv << "Discarding interleaved RTP or RTCP packet (" << length << " bytes, channel id "
           << channel << ")\n";
  }

  unsigned count = 0;
  int firstContent = -1;
  bool complete = false;
  while (true) {
    buffer[count] = c;
    if (firstContent < 0 && c != '\r' && c != '\n') firstContent = int(count);
    ++count;
    if (firstContent >= 0 && count >= unsigned(firstContent) + 4 &&
        std::memcmp(buffer + count - 4, "\r\n\r\n", 4) == 0) {
      complete = true;
      break;
    }
    if (count >= bufferSize) break;
    if (!readByte(socketNum, c, headerDeadline)) {
      fEnv.setResultMsg("RTSP response was truncated");
      break;
    }
  }
  buffer[count] = '\0';
  if (!complete) {
    fEnv.setResultMsg("We received a response not ending with <CR><LF><CR><LF>");
    fHeaderFramingFault = true;
    return 0;
  }
  while (count > 0 && (*start == '\r' || *start == '\n')) {
    ++start;
    --count;
  }
  return count;
}

bool RTSPExchange::skipBody(int socketNum, char const* header) {
  std::string_view rest(header), line;
  long long length = 0;
  while (T::takeLine(rest, line)) {
    if (T::contentLength(line, length)) break;
  }
  if (length <= 0) return true;
  int64_t deadline = nowMs() + fReadLimitMs;
  char scratch[1024];
  for (long long left = length; left > 0;) {
    unsigned chunk = left < 1024 ? unsigned(left) : 1024u;
    int n = readSome(socketNum, scratch, chunk, deadline);
    if (n <= 0) return false;
    left -= n;
  }
  return true;
}

bool RTSPExchange::awaitResponse(int socketNum, unsigned awaitedCSeq, char const* tag,
                                 unsigned& bytesRead, unsigned& statusCode, char*& firstLine,
                                 char*& nextLineStart, bool require200) {
  for (unsigned skipped = 0;; ++skipped) {
    char* start = fResponseBuffer;
    bytesRead = readResponseHeader(socketNum, start, fResponseBufferSize);
    if (bytesRead == 0) {
      if (fHeaderFramingFault) {
        std::string reason = fEnv.getResultMsg();
        fEnv.setResultMsg("Failed to read response: ", reason.c_str());
      } else {
        fEnv.setResultErrMsg("Failed to read response: ");
      }
      return false;
    }
    if (fLogging) fEnv << "Received " << tag << " response: " << T::mask(start).c_str() << "\n";

    // Skip the answer to a request of ours that left it unread. Any other
    // CSeq is taken as this request's answer: some servers answer with a
    // constant or wrong one.
    unsigned sequence = 0;
    bool stale = false;
    std::string_view rest(start, bytesRead), line;
    while (awaitedCSeq != 0 && T::takeLine(rest, line)) {
      if (T::cseq(line, sequence)) {
        stale = sequence != awaitedCSeq && takeUnread(sequence);
        break;
      }
    }
    if (stale) {
      if (skipped >= kMaxSkippedResponses) {
        fEnv.setResultMsg("Failed to read response: no answer to CSeq ",
                          std::to_string(awaitedCSeq).c_str());
        return false;
      }
      if (fLogging)
        fEnv << "Skipping the response to an earlier request (CSeq " << sequence << ")\n";
      if (!skipBody(socketNum, start)) {
        fEnv.setResultErrMsg("Failed to read response: ");
        return false;
      }
      continue;
    }

    firstLine = start;
    nextLineStart = nextLine(firstLine);
    if (!parseStatusCode(firstLine, statusCode)) return false;
    if (require200 && statusCode != 200) {
      setMaskedResultMsg(tag, ": cannot handle response: ", firstLine);
      return false;
    }
    return true;
  }
}

bool RTSPExchange::readDescription(int socketNum, char* bodyStart, unsigned room,
                                   long long contentLength, std::string& description) {
  description.clear();
  if (contentLength < 0) return true;
  unsigned length = contentLength > 0x7FFFFFFF ? 0x7FFFFFFFu : unsigned(contentLength);
  unsigned missing = length;  // the header reader left the body in the socket
  if (missing > room) {
    std::string text = T::format(
        "Read buffer size (%d) is too small for \"Content-length:\" %d (need a buffer size "
        "of >= %d bytes\n",
        int(fResponseBufferSize), int(length), int(fResponseBufferSize + missing - room));
    fEnv.setResultMsg(text.c_str());
    return false;
  }
  if (missing > 0 && fLogging) fEnv << "Need to read " << missing << " extra bytes\n";
  unsigned have = 0;
  int64_t deadline = nowMs() + fReadLimitMs;  // for the whole body
  while (have < missing) {
    int n = readSome(socketNum, bodyStart + have, missing - have, deadline);
    if (n <= 0) {
      fEnv.setResultErrMsg("Failed to read the DESCRIBE body: ");
      return false;
    }
    have += unsigned(n);
    bodyStart[have] = '\0';
    if (fLogging)
      fEnv << "Read " << unsigned(n) << " extra bytes: " << T::mask(bodyStart).c_str() << "\n";
  }
  unsigned kept = 0, nuls = 0;
  for (unsigned i = 0; i < length; ++i) {
    if (bodyStart[i] == '\0')
      ++nuls;
    else
      bodyStart[kept++] = bodyStart[i];
  }
  if (nuls > 0 && fLogging)
    fEnv << "Warning: " << nuls
         << " invalid 'NULL' bytes were found in (and removed from) the SDP description.\n";
  description.assign(bodyStart, kept);
  return true;
}

RTSPExchange::Kasenna RTSPExchange::convertKasenna(bool serverIsKasenna, bool askedBefore,
                                                   std::string& description,
                                                   char*& contentType, uint32_t serverAddress,
                                                   char const* url) {
  if (!serverIsKasenna || description.compare(0, 18, "<MediaDescription>") != 0)
    return Kasenna::none;
  T::KasennaDescription kasenna = T::scanKasenna(description);
  delete[] contentType;
  contentType = copyOf(kasenna.contentType);
  if (kasenna.contentType == "PARTNER_41_MPEG-4") {
    if (!askedBefore) return Kasenna::askAgain;
    fEnv.setResultMsg("DESCRIBE: the Kasenna server asked again for its own protocol");
    return Kasenna::failed;
  }
  description = T::kasennaSdp(serverAddress, url, kasenna.duration, kasenna.videoPid);
  return Kasenna::converted;
}

char* RTSPExchange::nextLine(char* lineStart) { return T::nextLine(lineStart); }

char* RTSPExchange::takeNextLine(char*& cursor) {
  char* line = cursor;
  if (line != nullptr) cursor = nextLine(line);
  return line;
}

bool RTSPExchange::parseStatusCode(char const* line, unsigned& statusCode) {
  if (T::statusCode(line, statusCode)) return true;
  setMaskedResultMsg("no response code in line: \"", line, "\"");
  return false;
}

// ---- Authorization --------------------------------------------------------

char* RTSPExchange::authorizationHeader(Authenticator* authenticator, char const* command,
                                        char const* url) {
  if (authenticator == nullptr || authenticator->realm() == nullptr ||
      authenticator->username() == nullptr || authenticator->password() == nullptr)
    return copyOf("");
  if (authenticator->nonce() != nullptr) {
    char const* response = authenticator->computeDigestResponse(command, url);
    std::string header = T::digestAuthorization(authenticator->username(), authenticator->realm(),
                                                authenticator->nonce(), url, response);
    authenticator->reclaimDigestResponse(response);
    return copyOf(header);
  }
  std::string credentials =
      std::string(authenticator->username()) + ":" + authenticator->password();
  char* encoded = base64Encode(credentials.data(), unsigned(credentials.size()));
  std::string header = T::basicAuthorization(encoded);
  delete[] encoded;
  return copyOf(header);
}

void RTSPExchange::takeAuthChallenge(unsigned statusCode, char*& nextLineStart,
                                     Authenticator* authenticator) {
  if (statusCode != 401 || authenticator == nullptr) return;
  while (nextLineStart != nullptr && *nextLineStart != '\0') {
    char* line = nextLineStart;
    nextLineStart = nextLine(line);
    std::string realm, nonce;
    switch (T::authChallenge(line, realm, nonce)) {
      case T::Challenge::digest:
        authenticator->setRealmAndNonce(realm.c_str(), nonce.c_str());
        return;
      case T::Challenge::basic:
        authenticator->setRealmAndNonce(realm.c_str(), nullptr);
        return;
      case T::Challenge::none:
        break;
    }
  }
}
