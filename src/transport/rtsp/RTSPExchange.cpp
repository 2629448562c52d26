/*
 * Runs the client side of RTSP: each public request opens or reuses a connection through the
 * Carrier, takes a fresh CSeq, builds its text with RTSPClientText, sends it and, where the answer
 * is to be read here, waits for it. Answers land in one shared fResponseBuffer, and the line
 * pointers handed back point into it, so they hold only until the next read. Numbers of requests
 * whose answer was left unread are remembered, so that a later wait can skip those answers.
 * DESCRIBE sets the base URL, SETUP the session id and channel counter, and the session requests
 * after them depend on that state.
 */
#include "transport/rtsp/RTSPExchange.h"

#include "transport/eventloop/MonotonicDeadline.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "transport/framework/Base64.h"
#include "transport/rtp/StreamSocketIO.h"
#include "transport/rtsp/RTSPClientText.h"

namespace T = RTSPClientText;

namespace {

// Responses to earlier requests skipped while waiting for one; beyond that
// the server is not answering this request.
constexpr unsigned kMaxSkippedResponses = 100;

// Longest answer header accepted, and the limit for a DESCRIBE header and body together. The
// buffer itself is allocated one byte larger, for the terminating NUL.
constexpr unsigned kResponseBufferSize = 20000;
constexpr unsigned kMaxRedirects = 10;

// Returns a NUL-terminated copy from new[] that the caller must release with delete[]. The
// terminator is added by hand because a string_view need not end in one.
char* copyOf(std::string_view text) {
  char* copy = new char[text.size() + 1];
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

// Takes ownership of value, which must come from new[] or be null. The old text is freed here, so
// value must not be the pointer already held in field.
void replace(char*& field, char* value) {
  delete[] field;
  field = value;
}

char const* orEmpty(char const* text) { return text == nullptr ? "" : text; }

}  // namespace

RTSPExchange::RTSPExchange(UsageEnvironment& environment, Carrier& carrier,
                           Manner const& manner, std::atomic<unsigned>& cseqCounter,
                           std::string userAgentHeader, bool logging)
    : fEnv(environment),
      fCarrier(carrier),
      fManner(manner),
      fCSeqCounter(cseqCounter),
      fUserAgentHeader(std::move(userAgentHeader)),
      fResponseBuffer(new char[kResponseBufferSize + 1]),
      fResponseBufferSize(kResponseBufferSize),
      fLogging(logging) {
  // Makes the buffer a valid empty string before the first answer arrives.
  fResponseBuffer[0] = '\0';
}

RTSPExchange::~RTSPExchange() {
  delete[] fBaseUrl;
  delete[] fLastSessionId;
  delete[] fKasennaContentType;
  delete[] fResponseBuffer;
}

// Milliseconds on the monotonic clock. The deadlines passed around here are points on this clock,
// so a change of the wall clock does not stretch or cut a wait.
int64_t RTSPExchange::nowMs() { return MonotonicDeadline::nowMicroseconds() / 1000; }

// Remembers a request whose answer nobody here will read. Zero stands for no request and is
// ignored; when the list is full the oldest number is dropped to bound it.
void RTSPExchange::noteUnread(unsigned cseq) {
  if (cseq == 0) return;
  if (fUnreadCSeqs.size() >= kMaxUnreadCSeqs) fUnreadCSeqs.erase(fUnreadCSeqs.begin());
  fUnreadCSeqs.push_back(cseq);
}

// Removes the number it finds, so one noted request excuses one answer. A second answer with the
// same CSeq has to be recognised through wasSent.
bool RTSPExchange::takeUnread(unsigned cseq) {
  for (auto it = fUnreadCSeqs.begin(); it != fUnreadCSeqs.end(); ++it) {
    if (*it != cseq) continue;
    fUnreadCSeqs.erase(it);
    return true;
  }
  return false;
}

// The parts are joined before masking, so that the mask sees the text whole and the unmasked form
// does not reach the result message.
void RTSPExchange::setMaskedResultMsg(char const* msg1, char const* msg2, char const* msg3) {
  std::string text = T::mask(std::string(msg1) + msg2 + msg3);
  fEnv.setResultMsg(text.c_str());
}

// ---- Reading ------------------------------------------------------------

int RTSPExchange::readSome(int socketNum, char* buffer, unsigned size, int64_t deadlineMs) {
  // Returns the number of bytes read, 0 on a timeout or when the peer has closed, and -1 on an
  // error; errno tells the first two apart. The deadline is absolute, so it is turned into the
  // time still left, in microseconds.
  MonotonicDeadline deadline = MonotonicDeadline::after((deadlineMs - nowMs()) * 1000);
  while (true) {
    int ready = deadline.waitForSocket(socketNum, POLLIN, fCancelFd);
    if (ready < 0) return -1;
    if (ready == 0) {
      // Neither a timeout nor an orderly close sets errno, so both are given one here for the
      // callers that report the failure from it.
      errno = ETIMEDOUT;
      return 0;
    }
    ssize_t n = ::recv(socketNum, buffer, size, 0);
    if (n > 0) return int(n);
    if (n == 0) {
      errno = ECONNRESET;
      return 0;
    }
    // An interrupted call or a socket that turned out to have no data goes back to waiting. The
    // same deadline object is used again, so retries do not lengthen the wait.
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
  }
}

// Timeout, close and error all give false; errno keeps the cause that readSome left.
bool RTSPExchange::readByte(int socketNum, char& c, int64_t deadlineMs) {
  return readSome(socketNum, &c, 1, deadlineMs) == 1;
}

// For a caller that waits for a single header: it gets a full time budget of its own, and the
// guard reports the dropped frames on return. The overload with a deadline has no guard, because
// awaitResponse may call it many times within one wait.
unsigned RTSPExchange::readResponseHeader(int socketNum, char*& start, unsigned bufferSize) {
  DiscardedUnits told(*this);
  return readResponseHeader(socketNum, start, bufferSize, nowMs() + fReadLimitMs);
}

// Starts the counts at zero, so that the closing line covers this wait alone.
RTSPExchange::DiscardedUnits::DiscardedUnits(RTSPExchange& exchange) : fExchange(exchange) {
  fExchange.fDiscardedUnits = 0;
  fExchange.fDiscardedBytes = 0;
}

RTSPExchange::DiscardedUnits::~DiscardedUnits() {
  // The first unit was told as it came; the rest in one line.
  unsigned more = fExchange.fDiscardedUnits > 0 ? fExchange.fDiscardedUnits - 1 : 0;
  // The byte count leaves out the first frame, which was logged with its own size. With five
  // frames of 100 bytes, the first is logged as it comes and this line says 4 more and 400 bytes.
  // The sum is capped at the largest 32-bit value before it is narrowed.
  if (more > 0 && fExchange.fLogging)
    fExchange.fEnv << "Discarded " << more << " more interleaved RTP or RTCP packets ("
                   << unsigned(fExchange.fDiscardedBytes > 0xFFFFFFFFu ? 0xFFFFFFFFu
                                                                      : fExchange.fDiscardedBytes)
                   << " bytes) while waiting for a response\n";
  fExchange.fDiscardedUnits = 0;
  fExchange.fDiscardedBytes = 0;
}

// Returns the header length, or 0 on failure. It reads byte by byte so that it stops exactly at
// the blank line and leaves the body in the socket. The buffer must hold bufferSize + 1 bytes, as
// the NUL may land at index bufferSize.
unsigned RTSPExchange::readResponseHeader(int socketNum, char*& start, unsigned bufferSize,
                                          int64_t deadlineMs) {
  // Tells the caller which kind of 0 it got: true means bytes came but no complete header, with
  // the message already set; false means the wait failed before any header byte, with the cause in
  // errno.
  fHeaderFramingFault = false;
  if (bufferSize == 0) return 0;
  char* buffer = start;
  buffer[0] = '\0';
  char c = 0;
  // One budget for the whole wait: the interleaved frames before the
  // header and the header itself, not each byte or frame of them, so that
  // a peer dripping bytes or frames cannot hold the request for ever.
  while (true) {
    if (!readByte(socketNum, c, deadlineMs)) return 0;
    if (c != '$') break;
    // An interleaved frame before the response: read it whole and drop it,
    // whether or not channels are assigned (a response never starts with '$').
    char head[3];
    for (char& h : head)
      if (!readByte(socketNum, h, deadlineMs)) return 0;
    // After the '$' come one channel byte and a 16-bit length, high byte first. The bytes 00 05 DC
    // mean channel 0 and 5 * 256 + 220 = 1500 bytes. The casts matter where char is signed, since
    // DC would otherwise be widened as a negative number.
    unsigned channel = static_cast<unsigned char>(head[0]);
    unsigned length = (unsigned(static_cast<unsigned char>(head[1])) << 8) |
                      static_cast<unsigned char>(head[2]);
    char scratch[1024];
    // Reads exactly the frame's length, in pieces of at most 1024 bytes; 1500 bytes take at least
    // two reads. One byte too many or too few and the next header would be read from the wrong
    // place.
    for (unsigned left = length; left > 0;) {
      int n = readSome(socketNum, scratch, left < sizeof scratch ? left : unsigned(sizeof scratch),
                       deadlineMs);
      if (n <= 0) return 0;
      left -= unsigned(n);
    }
    // A server may send any number of them: the first is told, the rest
    // counted (told when the wait is over).
    if (fDiscardedUnits++ == 0) {
      if (fLogging)
        fEnv << "Discarding interleaved RTP or RTCP packet (" << length << " bytes, channel id "
             << channel << ")\n";
    } else {
      fDiscardedBytes += length;
    }
  }

  unsigned count = 0;
  // Index of the first byte that is neither CR nor LF. The end of the header is looked for only
  // from there on, so blank lines ahead of the status line do not count as an empty header: after
  // "\r\n\r\nRTSP" the index is 4 and reading goes on.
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
    // The buffer is full and the blank line has not come; this ends as a framing fault below, like
    // a header cut short.
    if (count >= bufferSize) break;
    if (!readByte(socketNum, c, deadlineMs)) {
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
  // Drops the leading line breaks by moving the caller's pointer and shrinking the count in step,
  // so start + count still marks the end of the header, where describeOnce places the body.
  while (count > 0 && (*start == '\r' || *start == '\n')) {
    ++start;
    --count;
  }
  return count;
}

// Drains the body that the header announces, so that the next read begins at a new answer. The
// first Content-length line decides; without one, or with a length of zero or less, there is
// nothing to skip and the result is true.
bool RTSPExchange::skipBody(int socketNum, char const* header, int64_t deadlineMs) {
  std::string_view rest(header), line;
  long long length = 0;
  while (T::takeLine(rest, line)) {
    if (T::contentLength(line, length)) break;
  }
  if (length <= 0) return true;
  if (fLogging) fEnv << "Skipping a body of " << unsigned(length > 0xFFFFFFFF ? 0xFFFFFFFF : length)
                     << " bytes\n";
  char scratch[1024];
  // The remainder is kept in 64 bits, so a length beyond 32 bits is counted down in full; the
  // deadline still limits how long that may go on.
  for (long long left = length; left > 0;) {
    unsigned chunk = left < 1024 ? unsigned(left) : 1024u;
    int n = readSome(socketNum, scratch, chunk, deadlineMs);
    if (n <= 0) return false;
    left -= n;
  }
  return true;
}

// Leaves the body of the accepted answer in the socket, so a caller that goes on using the
// connection has to read it itself.
bool RTSPExchange::awaitResponse(int socketNum, unsigned awaitedCSeq, char const* tag,
                                 unsigned& bytesRead, unsigned& statusCode, char*& firstLine,
                                 char*& nextLineStart, bool require200) {
  return awaitResponse(socketNum, awaitedCSeq, tag, false, bytesRead, statusCode, firstLine,
                       nextLineStart, require200);
}

// Waits for the answer to awaitedCSeq, passing over answers that belong to earlier requests. On
// success firstLine and nextLineStart point into fResponseBuffer. With require200 any other status
// is a failure; without it the caller judges statusCode.
bool RTSPExchange::awaitResponse(int socketNum, unsigned awaitedCSeq, char const* tag,
                                 bool skipItsBody, unsigned& bytesRead, unsigned& statusCode,
                                 char*& firstLine, char*& nextLineStart, bool require200) {
  // One budget for the answer, whatever comes before it.
  int64_t deadline = nowMs() + fReadLimitMs;
  // Kept so that readDescription reads the body within what is left of this same budget.
  fAnswerDeadlineMs = deadline;
  DiscardedUnits told(*this);
  for (unsigned skipped = 0;; ++skipped) {
    // Set again in each round, because readResponseHeader moves it past leading line breaks.
    char* start = fResponseBuffer;
    bytesRead = readResponseHeader(socketNum, start, fResponseBufferSize, deadline);
    if (bytesRead == 0) {
      if (fHeaderFramingFault) {
        // Copied first, because the text is part of the new message that takes its place.
        std::string reason = fEnv.getResultMsg();
        fEnv.setResultMsg("Failed to read response: ", reason.c_str());
      } else {
        fEnv.setResultErrMsg("Failed to read response: ");
      }
      return false;
    }
    if (fLogging) fEnv << "Received " << tag << " response: " << T::mask(start).c_str() << "\n";

    // Skip the answer to an earlier request of ours: one left unread, or,
    // while the server numbers its answers as asked, one read already (a
    // repeated answer). Any other CSeq is taken as this request's answer:
    // some servers answer with a constant or wrong one.
    unsigned sequence = 0;
    // Stays false when the answer has no CSeq line, and also when awaitedCSeq is 0, which turns
    // the check off. An answer without a number is accepted.
    bool numbered = false;
    std::string_view rest(start, bytesRead), line;
    while (awaitedCSeq != 0 && T::takeLine(rest, line)) {
      if (T::cseq(line, sequence)) {
        numbered = true;
        break;
      }
    }
    // If 7 is awaited and 6 arrives, 6 is skipped when it was noted as unread, or when it was sent
    // before and the server has numbered its answers properly so far. takeUnread changes the list,
    // so it must run only after the numbers are known to differ.
    bool stale = numbered && sequence != awaitedCSeq &&
                 (takeUnread(sequence) || (fServerNumbersAnswers && wasSent(sequence)));
    if (stale) {
      // A hundred stale answers are skipped; the next stale one ends the wait, even if time is
      // left.
      if (skipped >= kMaxSkippedResponses) {
        fEnv.setResultMsg("Failed to read response: no answer to CSeq ",
                          std::to_string(awaitedCSeq).c_str());
        return false;
      }
      if (fLogging)
        fEnv << "Skipping the response to an earlier request (CSeq " << sequence << ")\n";
      if (!skipBody(socketNum, start, deadline)) {
        fEnv.setResultErrMsg("Failed to read response: ");
        return false;
      }
      continue;
    }
    // From the first number that matches nothing known, wasSent no longer makes an answer stale.
    // Otherwise a server that repeats one constant CSeq would have its real answers thrown away.
    if (numbered && sequence != awaitedCSeq) fServerNumbersAnswers = false;

    // A body that nobody reads would be taken for the next answer.
    if (skipItsBody && !skipBody(socketNum, start, deadline)) {
      fEnv.setResultErrMsg("Failed to read response: ");
      return false;
    }
    firstLine = start;
    nextLineStart = nextLine(firstLine);
    // The status is judged only after the body has been dealt with, so a refusal whose body was
    // skipped also leaves the connection at the start of the next answer.
    if (!parseStatusCode(firstLine, statusCode)) return false;
    if (require200 && statusCode != 200) {
      setMaskedResultMsg(tag, ": cannot handle response: ", firstLine);
      return false;
    }
    return true;
  }
}

// Reads the DESCRIBE body behind the header in the response buffer. A negative contentLength means
// that none was given, and yields an empty description and success. room is the space from
// bodyStart to the buffer's end, without the byte kept for the NUL.
bool RTSPExchange::readDescription(int socketNum, char* bodyStart, unsigned room,
                                   long long contentLength, std::string& description) {
  description.clear();
  if (contentLength < 0) return true;
  // The header reader left the body in the socket.
  unsigned long long wanted = static_cast<unsigned long long>(contentLength);
  // With a header of 300 bytes room is 19700; a body of 25000 bytes is then refused, and the
  // message asks for 20000 + 5300 = 25300 bytes, the header and body together.
  if (wanted > room) {
    std::string text = T::format(
        "Read buffer size (%u) is too small for \"Content-length:\" %llu (need a buffer size "
        "of >= %llu bytes\n",
        fResponseBufferSize, wanted, fResponseBufferSize + (wanted - room));
    fEnv.setResultMsg(text.c_str());
    return false;
  }
  unsigned length = unsigned(wanted);
  unsigned missing = length;
  if (missing > 0 && fLogging) fEnv << "Need to read " << missing << " extra bytes\n";
  unsigned have = 0;
  int64_t deadline = fAnswerDeadlineMs;  // what the answer's header left of its budget
  while (have < missing) {
    int n = readSome(socketNum, bodyStart + have, missing - have, deadline);
    if (n <= 0) {
      fEnv.setResultErrMsg("Failed to read the DESCRIBE body: ");
      return false;
    }
    have += unsigned(n);
    // Keeps the text so far printable as a string. have is at most room, so the NUL fits even when
    // the body fills the buffer.
    bodyStart[have] = '\0';
    if (fLogging)
      fEnv << "Read " << unsigned(n) << " extra bytes: " << T::mask(bodyStart).c_str() << "\n";
  }
  // Squeezes NUL bytes out in place; kept never runs ahead of i, so no byte is overwritten before
  // it is read. A body of "v=0", a NUL and CR LF has length 6 and keeps 5.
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

// Turns a Kasenna media description into SDP, in place. none leaves the description alone,
// askAgain wants the DESCRIBE repeated with the Kasenna protocol allowed, and failed has set the
// result message. contentType is owned by the caller's field and is freed and replaced here.
RTSPExchange::Kasenna RTSPExchange::convertKasenna(bool serverIsKasenna, bool askedBefore,
                                                   std::string& description,
                                                   char*& contentType, uint32_t serverAddress,
                                                   char const* url) {
  // 18 is the length of the tag compared. A Kasenna server that already sends SDP fails this test,
  // and its text is used as it is.
  if (!serverIsKasenna || description.compare(0, 18, "<MediaDescription>") != 0)
    return Kasenna::none;
  T::KasennaDescription kasenna = T::scanKasenna(description);
  delete[] contentType;
  contentType = copyOf(kasenna.contentType);
  if (kasenna.contentType == "PARTNER_41_MPEG-4") {
    // askedBefore permits one repeat; without it a server that keeps giving this content type
    // would be asked for ever.
    if (!askedBefore) return Kasenna::askAgain;
    fEnv.setResultMsg("DESCRIBE: the Kasenna server asked again for its own protocol");
    return Kasenna::failed;
  }
  description = T::kasennaSdp(serverAddress, url, kasenna.duration, kasenna.videoPid);
  return Kasenna::converted;
}

char* RTSPExchange::nextLine(char* lineStart) { return T::nextLine(lineStart); }

// Moves the cursor on before it returns the line, so a loop can stop at any line and a later one
// can carry on from there. A null cursor yields null, which ends the loops built on it.
char* RTSPExchange::takeNextLine(char*& cursor) {
  char* line = cursor;
  if (line != nullptr) cursor = nextLine(line);
  return line;
}

// On failure the offending line goes, masked, into the result message, so callers only need to
// return.
bool RTSPExchange::parseStatusCode(char const* line, unsigned& statusCode) {
  if (T::statusCode(line, statusCode)) return true;
  setMaskedResultMsg("no response code in line: \"", line, "\"");
  return false;
}

// ---- Authorization --------------------------------------------------------

char* RTSPExchange::authorizationHeader(Authenticator* authenticator, char const* command,
                                        char const* url) {
  // Without a user name, a password and a realm no header can be formed, and the request goes out
  // without one. The realm comes from a server's challenge, through takeAuthChallenge. The result
  // is an empty string rather than null, and the caller must delete[] it in either case.
  if (authenticator == nullptr || authenticator->realm() == nullptr ||
      authenticator->username() == nullptr || authenticator->password() == nullptr)
    return copyOf("");
  // A nonce means that the challenge was Digest; takeAuthChallenge stores a null nonce for Basic,
  // which leads to the branch below.
  if (authenticator->nonce() != nullptr) {
    char const* response = authenticator->computeDigestResponse(command, url);
    std::string header = T::digestAuthorization(authenticator->username(), authenticator->realm(),
                                                authenticator->nonce(), url, response);
    // The digest text belongs to the authenticator and goes back to it, once the header has been
    // built from it.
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
  // Only a 401 carries a challenge to keep. The realm and nonce are stored in the caller's
  // authenticator, so that a repeat of the request can be signed with them.
  if (statusCode != 401 || authenticator == nullptr) return;
  // Stops at the empty line that ends the header. The first Digest or Basic challenge recognised
  // is taken, and lines after it are not looked at.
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

// ---- Request state ---------------------------------------------------------

void RTSPExchange::replaceText(char*& field, std::string const* value) {
  // A null value clears the field. The copy is made before the old text is freed.
  replace(field, value == nullptr ? nullptr : copyOf(*value));
}

void RTSPExchange::Connection::close() {
  // No frame write may wait on a cancellation descriptor of a connection
  // that is gone (its number is reused).
  StreamSocketIO::setCancelFd(input, -1);
  // Input and output may be one socket or two. A shared one must be closed once, since a second
  // close could hit a descriptor that has since been given to something else.
  if (output >= 0 && output != input) ::close(output);
  if (input >= 0) ::close(input);
  // With both at -1 a repeated call closes nothing.
  input = output = -1;
}

// Builds a 23-character cookie from an MD5 over the time and a counter. The counter keeps two
// cookies apart that are made within the same microsecond.
std::string RTSPExchange::tunnelCookie(unsigned counter) {
  // The explicit last field fills the struct up to a multiple of eight bytes, so the whole memory
  // that is hashed has a defined value.
  struct {
    int64_t seconds, microseconds;
    uint32_t counter, zero;
  } seed{};
  timeval now{};
  gettimeofday(&now, nullptr);
  seed.seconds = now.tv_sec;
  seed.microseconds = now.tv_usec;
  seed.counter = counter;
  return md5Hex(&seed, sizeof seed).substr(0, 23);
}

// Forgets what belongs to the current server before a redirect is followed: connections, base URL,
// credentials and session id. The CSeq counter runs on.
void RTSPExchange::reset() {
  fCarrier.dropConnections();
  replace(fBaseUrl, nullptr);
  fCurrentAuthenticator.reset();
  replace(fKasennaContentType, nullptr);
  replace(fLastSessionId, nullptr);
}

bool RTSPExchange::connect(char const* url) {
  // Recorded before the connection is opened, as later requests build their URLs and digests from
  // it. A Content-Base line in the DESCRIBE answer may replace it afterwards.
  replace(fBaseUrl, url == nullptr ? nullptr : copyOf(url));
  if (fCarrier.openFor(url)) return true;
  // 1 marks a failure to connect; describeFollowing keeps it apart from 2, its code for other
  // failures.
  fLastError = 1;
  return false;
}

// A null URL from the carrier means that no new connection is needed, and counts as success.
bool RTSPExchange::reconnect(char const* command) {
  char const* url = fCarrier.reconnectUrl(command);
  return url == nullptr || connect(url);
}

// Must be called once per request, before await or noteUnread, since both work on fAwaitedCSeq.
// The number is also kept in a bounded list in which awaitResponse recognises repeated answers;
// the oldest drops out when it is full.
unsigned RTSPExchange::nextCSeq() {
  fAwaitedCSeq = ++fCSeqCounter;
  if (fSentCSeqs.size() >= kMaxUnreadCSeqs) fSentCSeqs.erase(fSentCSeqs.begin());
  fSentCSeqs.push_back(fAwaitedCSeq);
  return fAwaitedCSeq;
}

bool RTSPExchange::wasSent(unsigned cseq) const {
  for (unsigned sent : fSentCSeqs)
    if (sent == cseq) return true;
  return false;
}

bool RTSPExchange::send(std::string const& request, char const* command) {
  return fCarrier.sendText(request, command);
}

bool RTSPExchange::await(char const* command, unsigned& bytesRead, unsigned& statusCode,
                         char*& firstLine, char*& nextLineStart, bool require200) {
  // Only a DESCRIBE's body is read, by the DESCRIBE itself.
  bool skipItsBody = std::strcmp(command, "DESCRIBE") != 0;
  return awaitResponse(fCarrier.answerSocket(command), fAwaitedCSeq, command, skipItsBody,
                       bytesRead, statusCode, firstLine, nextLineStart, require200);
}

// For requests that accept only status 200. On success nextLineStart is at the first line after
// the status line.
bool RTSPExchange::awaitOk(char const* command, char*& nextLineStart) {
  unsigned bytesRead = 0, statusCode = 0;
  char* firstLine = nullptr;
  return await(command, bytesRead, statusCode, firstLine, nextLineStart, true);
}

// With readResponse false, true means only that the request was sent, not that the server agreed
// to it.
bool RTSPExchange::sessionRequest(std::string const& request, char const* command,
                                  bool readResponse) {
  if (!send(request, command)) return false;
  if (!readResponse) {
    // The answer may still turn up during a later wait, which then skips it by this number.
    noteUnread(fAwaitedCSeq);
    return true;
  }
  char* nextLineStart = nullptr;
  return awaitOk(command, nextLineStart);
}

// True means that there is no session and the message is set. Callers test it before reconnect, so
// no connection is opened for a request that cannot be made.
bool RTSPExchange::noSession(char const* sessionId) {
  if (sessionId != nullptr) return false;
  fEnv.setResultMsg("No RTSP session is currently in progress\n");
  return true;
}

// Signs with the base URL, so it must run after reconnect, which may replace that URL. The buffer
// from authorizationHeader is copied and freed here.
std::string RTSPExchange::authorizationFor(char const* command) {
  char* header = authorizationHeader(&fCurrentAuthenticator, command, fBaseUrl);
  std::string text(header);
  delete[] header;
  return text;
}

std::string_view RTSPExchange::sessionUrl(char const* sessionControlPath) const {
  return T::sessionUrl(orEmpty(sessionControlPath), orEmpty(fBaseUrl));
}

// Gives the whole session's URL when sessionUrlOnly is set, otherwise that of one subsession. From
// the parts "movie", "/" and "track1" the results are "movie" and "movie/track1".
std::string RTSPExchange::subsessionTarget(Target const& target, bool sessionUrlOnly) const {
  std::string_view prefix, separator, suffix;
  T::subsessionUrlParts(sessionUrl(target.sessionControlPath), orEmpty(target.controlPath),
                        prefix, separator, suffix);
  if (sessionUrlOnly) return std::string(prefix);
  return std::string(prefix) + std::string(separator) + std::string(suffix);
}

namespace {

// Calls the carrier's requestDone when a request is over, however it ends.
struct RequestDone {
  RTSPExchange::Carrier& carrier;
  ~RequestDone() { carrier.requestDone(); }
};

}  // namespace

// ---- OPTIONS, DESCRIBE, ANNOUNCE -----------------------------------------

char* RTSPExchange::options(char const* url) {
  // Declared first so that each return below, a failed connect included, reports the end of the
  // request to the carrier.
  RequestDone done{fCarrier};
  fCarrier.noteRequestUrl(url);
  if (!connect(url)) return nullptr;
  if (!send(T::optionsRequest(orEmpty(url), nextCSeq(), fUserAgentHeader.c_str()), "OPTIONS"))
    return nullptr;
  char* nextLineStart = nullptr;
  if (!awaitOk("OPTIONS", nextLineStart)) return nullptr;
  // Null is returned both on failure and when a good answer has no Public line. A text that is
  // returned belongs to the caller, who must delete[] it.
  char* result = nullptr;
  while (char* line = takeNextLine(nextLineStart)) {
    fCarrier.answerLine(line);
    std::string_view value;
    // If the line occurs more than once the last one counts, and replace frees the earlier copy.
    if (T::caseInsensitivePrefix(line, "Public: ", value)) replace(result, copyOf(value));
  }
  return result;
}

char* RTSPExchange::describe(char const* url, Authenticator* authenticator,
                             bool allowKasennaProtocol) {
  return describeFollowing(url, authenticator, allowKasennaProtocol, 0, false);
}

// Runs describe with an authenticator made for this name and password, and does not offer the
// Kasenna protocol.
char* RTSPExchange::describeWithCredentials(char const* url, char const* userName,
                                            char const* password) {
  return withCredentials<char*>(userName, password, fCurrentAuthenticator,
                                [&](Authenticator* local) { return describe(url, local, false); });
}

char* RTSPExchange::describeFollowing(char const* url, Authenticator* authenticator,
                                      bool allowKasennaProtocol, unsigned redirectsFollowed,
                                      bool kasennaRetried) {
  // Cleared on each entry, also for a redirect or a repeat, so the code left at the end belongs to
  // the last attempt.
  fLastError = 0;
  std::string userName, password;
  // Credentials inside the URL are used only if the caller gave no authenticator of its own.
  if (authenticator == nullptr && url != nullptr && T::urlCredentials(url, userName, password)) {
    return withCredentials<char*>(
        userName.c_str(), password.c_str(), fCurrentAuthenticator, [&](Authenticator* local) {
          return describeFollowing(url, local, allowKasennaProtocol, redirectsFollowed,
                                   kasennaRetried);
        });
  }

  fCarrier.noteRequestUrl(url);
  std::string description, next;
  switch (describeOnce(url, authenticator, allowKasennaProtocol, redirectsFollowed,
                       kasennaRetried, description, next)) {
    case DescribeStep::described:
      return copyOf(description);
    case DescribeStep::redirected:
      // The next server must not see the old session or credentials. No authenticator is passed on
      // either; if the new URL carries credentials, the check above picks them up.
      reset();
      return describeFollowing(next.c_str(), nullptr, false, redirectsFollowed + 1,
                               kasennaRetried);
    case DescribeStep::askAgain:
      // Same URL and credentials, now with the Kasenna protocol allowed. The last argument records
      // the repeat, so convertKasenna fails instead of asking a third time.
      return describeFollowing(url, authenticator, true, redirectsFollowed, true);
    case DescribeStep::failed:
      break;
  }
  // Keeps the 1 that connect sets; other failures become 2.
  if (fLastError != 1) fLastError = 2;
  return nullptr;
}

// Makes one DESCRIBE round and tells describeFollowing how to go on. description is set for
// described, next for redirected. Because the round is a call of its own, its requestDone runs
// before a redirect or a repeat starts the next request.
RTSPExchange::DescribeStep RTSPExchange::describeOnce(char const* url,
                                                      Authenticator* authenticator,
                                                      bool allowKasennaProtocol,
                                                      unsigned redirectsFollowed,
                                                      bool kasennaRetried,
                                                      std::string& description,
                                                      std::string& next) {
  RequestDone done{fCarrier};
  if (!connect(url)) return DescribeStep::failed;
  // Later requests sign with fCurrentAuthenticator, so what an earlier URL left there is cleared
  // before the new DESCRIBE.
  fCurrentAuthenticator.reset();

  char* auth = authorizationHeader(authenticator, "DESCRIBE", url);
  std::string request = T::describeRequest(orEmpty(url), nextCSeq(), allowKasennaProtocol, auth,
                                           fUserAgentHeader.c_str());
  delete[] auth;
  if (!send(request, "DESCRIBE")) return DescribeStep::failed;

  unsigned bytesRead = 0, statusCode = 0;
  char *firstLine = nullptr, *nextLineStart = nullptr;
  if (!await("DESCRIBE", bytesRead, statusCode, firstLine, nextLineStart, false))
    return DescribeStep::failed;
  std::string wholeResponse(firstLine, bytesRead);
  // The body will be stored right behind the header. If two leading line-break bytes were dropped
  // and the header has 300 bytes, the body starts at offset 302 and room is 20000 - 302 = 19698.
  char* bodyStart = firstLine + bytesRead;
  unsigned room = fResponseBufferSize - unsigned(bodyStart - fResponseBuffer);

  bool redirect = statusCode == 301 || statusCode == 302;
  if (!redirect && statusCode != 200) {
    // The challenge is stored although the request fails, so that the caller's authenticator is
    // ready for another try.
    takeAuthChallenge(statusCode, nextLineStart, authenticator);
    setMaskedResultMsg(fManner.describeRefusal, firstLine);
    return DescribeStep::failed;
  }

  // Stays -1 without a Content-length line, which readDescription takes as no body.
  long long contentLength = -1;
  bool sawEmptyLine = false;
  while (char* line = takeNextLine(nextLineStart)) {
    if (line[0] == '\0') {
      sawEmptyLine = true;
      break;
    }
    fCarrier.answerLine(line);
    std::string word;
    if (T::contentLength(line, contentLength)) {
      if (contentLength < 0) {
        setMaskedResultMsg("Bad \"Content-length:\" header: \"", line, "\"");
        return DescribeStep::failed;
      }
    } else if (fManner.takesContentBase && T::contentBase(line, word)) {
      // An empty value is ignored and the request URL stays the base.
      if (!word.empty()) replace(fBaseUrl, copyOf(word));
    } else if (T::headerWord(line, "Server:", word)) {
      // Remembered beyond this request: PLAY and PAUSE of a subsession then use the session's URL
      // instead of the subsession's.
      if (word.compare(0, 7, "Kasenna") == 0) fServerIsKasenna = true;
    } else if (redirect && T::headerWord(line, "Location:", word)) {
      if (fLogging) fEnv << "Redirecting to the new URL \"" << T::mask(word).c_str() << "\"\n";
      // redirectsFollowed counts from 0, so ten redirections are followed and the eleventh fails.
      // This also ends a loop between two URLs that point at each other.
      if (redirectsFollowed >= kMaxRedirects) {
        std::string limit = std::to_string(kMaxRedirects);
        fEnv.setResultMsg("DESCRIBE: more than ", limit.c_str(), " redirections");
        return DescribeStep::failed;
      }
      next = word;
      // The rest of the header and the body stay unread, which does no harm because
      // describeFollowing drops the connection through reset.
      return DescribeStep::redirected;
    }
  }
  if (redirect) {
    fEnv.setResultMsg("Saw redirection response code, but not a \"Location:\" header");
    return DescribeStep::failed;
  }
  if (!sawEmptyLine) {
    setMaskedResultMsg("no content following header lines: ", wholeResponse.c_str());
    return DescribeStep::failed;
  }

  if (!readDescription(fCarrier.answerSocket("DESCRIBE"), bodyStart, room, contentLength,
                       description))
    return DescribeStep::failed;

  switch (convertKasenna(fServerIsKasenna, kasennaRetried, description, fKasennaContentType,
                         fCarrier.serverAddress(), url)) {
    case Kasenna::askAgain:
      return DescribeStep::askAgain;
    case Kasenna::failed:
      return DescribeStep::failed;
    // Covers plain SDP, left as received, and a Kasenna text that has been rewritten; both are
    // ready in description.
    default:
      return DescribeStep::described;
  }
}

bool RTSPExchange::announce(char const* url, char const* sdpDescription,
                            Authenticator* authenticator) {
  RequestDone done{fCarrier};
  if (!connect(url)) return false;
  fCurrentAuthenticator.reset();
  char* auth = authorizationHeader(authenticator, "ANNOUNCE", url);
  std::string request = T::announceRequest(orEmpty(url), nextCSeq(), auth, orEmpty(sdpDescription));
  delete[] auth;
  if (!send(request, "ANNOUNCE")) return false;
  unsigned bytesRead = 0, statusCode = 0;
  char *firstLine = nullptr, *nextLineStart = nullptr;
  // Accepts any status, so that a 401 can still be searched for its challenge below.
  if (!await("ANNOUNCE", bytesRead, statusCode, firstLine, nextLineStart, false)) return false;
  if (statusCode == 200) return true;
  takeAuthChallenge(statusCode, nextLineStart, authenticator);
  setMaskedResultMsg("cannot handle ANNOUNCE response: ", firstLine);
  return false;
}

// Runs announce with an authenticator made for this name and password.
bool RTSPExchange::announceWithCredentials(char const* url, char const* sdpDescription,
                                           char const* userName, char const* password) {
  return withCredentials<bool>(userName, password, fCurrentAuthenticator,
                               [&](Authenticator* local) {
                                 return announce(url, sdpDescription, local);
                               });
}

// ---- SETUP --------------------------------------------------------------

bool RTSPExchange::setup(Target const& target, char const* protocolName, unsigned clientPort,
                         uint32_t endpointAddress, bool streamOutgoing, bool streamUsingTCP,
                         SetupAnswer& answer) {
  RequestDone done{fCarrier};
  // Comes before the request is built, as a reconnect replaces the base URL that the target and
  // the authorization are made from.
  if (!reconnect("SETUP")) return false;
  bool rawUdp = std::strcmp(orEmpty(protocolName), "UDP") == 0;
  std::string transportHeader;
  if (streamUsingTCP) {
    transportHeader =
        T::setupTransportHeader(rawUdp, true, false, streamOutgoing, fTCPChannelCounter);
    // Each TCP subsession takes two channels: the first gets 0 and 1, the next starts at 2. The
    // counter moves on even if this SETUP fails later. Other requests test it against zero to
    // learn whether media may share the connection.
    fTCPChannelCounter = uint8_t(fTCPChannelCounter + 2);
    fCarrier.channelsAssigned();
  } else {
    // Over UDP the server needs a port to send to, so without one the SETUP is not sent.
    if (clientPort == 0) {
      fEnv.setResultMsg("Client port number unknown\n");
      return false;
    }
    transportHeader = T::setupTransportHeader(rawUdp, false, IsMulticastAddress(endpointAddress),
                                              streamOutgoing, clientPort);
  }
  std::string_view prefix, separator, suffix;
  T::subsessionUrlParts(sessionUrl(target.sessionControlPath), orEmpty(target.controlPath),
                        prefix, separator, suffix);
  std::string auth = authorizationFor("SETUP");
  // The session id of an earlier SETUP is sent along, so that further subsessions join the same
  // session; for the first one it is still null.
  std::string request = T::setupRequest(
      prefix, separator, suffix, rawUdp, nextCSeq(), transportHeader,
      T::sessionHeader(fLastSessionId) + fCarrier.setupTunnelHeader(), auth,
      fUserAgentHeader.c_str());
  if (!send(request, "SETUP")) return false;

  char* nextLineStart = nullptr;
  if (!awaitOk("SETUP", nextLineStart)) return false;

  bool haveSession = false;
  // Goes through the whole header, as Session and Transport may come in either order. If either is
  // repeated, the last one recognised counts.
  while (char* line = takeNextLine(nextLineStart)) {
    fCarrier.answerLine(line);
    std::string id;
    if (T::sessionId(line, id)) {
      answer.sessionId = id;
      haveSession = true;
      replace(fLastSessionId, copyOf(id));
      continue;
    }
    T::Transport t = fManner.olderTransport ? T::olderTransport(line) : T::transport(line);
    if (t.recognised) answer.transport = t;
  }
  // A 200 without a session id still fails, since no later request could name the session. answer
  // may already hold a transport by then.
  if (!haveSession) {
    fEnv.setResultMsg("\"Session:\" header is missing in the response");
    return false;
  }
  return true;
}

// ---- PLAY, PAUSE, RECORD, SET_PARAMETER, TEARDOWN -------------------------

bool RTSPExchange::playSession(char const* sessionControlPath, float& sessionScale, float start,
                               float end, float scale) {
  RequestDone done{fCarrier};
  if (noSession(fLastSessionId) || !reconnect("PLAY")) return false;
  std::string auth = authorizationFor("PLAY");
  std::string request = fCarrier.tunnelled(T::playRequest(
      sessionUrl(sessionControlPath), nextCSeq(), fLastSessionId,
      T::scaleHeader(sessionScale, scale), T::rangeHeader(start, end), auth,
      fUserAgentHeader.c_str()));
  if (!send(request, "PLAY")) return false;

  // Once media flows over TCP, the background reader takes the answer.
  bool leftUnread = fTCPChannelCounter != 0 && (fPlaySent || !fCarrier.readsMediaConnection());
  // Over UDP the counter is 0 and the answer is read here. Over TCP, with a carrier that reads the
  // media connection, the first PLAY is read here and later ones are left. Noting the CSeq lets a
  // later wait skip the answer if it meets it.
  if (leftUnread) {
    noteUnread(fAwaitedCSeq);
  } else {
    char* nextLineStart = nullptr;
    if (!awaitOk("PLAY", nextLineStart)) return false;
    while (char* line = takeNextLine(nextLineStart)) {
      float value = 0;
      if (T::scale(line, value)) {
        // Changed only when the server states a scale; otherwise the caller's value stays, as it
        // does when the answer is left unread.
        sessionScale = value;
        break;
      }
    }
  }
  // Set only after success, so a PLAY that failed is tried again as a first one, with its answer
  // read here.
  fPlaySent = true;
  return true;
}

// Plays one subsession under its own session id. Unlike playSession it waits for the answer over
// TCP too, because info and the scale are taken from it.
bool RTSPExchange::playSubsession(Target const& target, char const* sessionId,
                                  float& subsessionScale, float start, float end, float scale,
                                  bool bareUrl, T::RtpInfo& info) {
  RequestDone done{fCarrier};
  if (noSession(sessionId) || !reconnect("PLAY")) return false;
  std::string request = fCarrier.tunnelled(T::playRequest(
      subsessionTarget(target, bareUrl || fServerIsKasenna), nextCSeq(), sessionId,
      T::scaleHeader(subsessionScale, scale), T::rangeHeader(start, end),
      authorizationFor("PLAY"), fUserAgentHeader.c_str()));
  if (!send(request, "PLAY")) return false;
  char* nextLineStart = nullptr;
  if (!awaitOk("PLAY", nextLineStart)) return false;
  while (char* line = takeNextLine(nextLineStart)) {
    float value = 0;
    if (!T::rtpInfo(line, info) && T::scale(line, value)) subsessionScale = value;
  }
  return true;
}

bool RTSPExchange::pauseSession(char const* sessionControlPath) {
  RequestDone done{fCarrier};
  if (noSession(fLastSessionId) || !reconnect("PAUSE")) return false;
  std::string auth = authorizationFor("PAUSE");
  std::string request = fCarrier.tunnelled(T::pauseRequest(
      sessionUrl(sessionControlPath), nextCSeq(), fLastSessionId, auth, fUserAgentHeader.c_str()));
  // Once channels are assigned the answer may be mixed with media, so it is left unread, and true
  // then means only that the PAUSE was sent.
  return sessionRequest(request, "PAUSE", fTCPChannelCounter == 0);
}

bool RTSPExchange::pauseSubsession(Target const& target, char const* sessionId) {
  RequestDone done{fCarrier};
  if (noSession(sessionId) || !reconnect("PAUSE")) return false;
  std::string request = fCarrier.tunnelled(
      T::pauseRequest(subsessionTarget(target, fServerIsKasenna), nextCSeq(), sessionId,
                      authorizationFor("PAUSE"), fUserAgentHeader.c_str()));
  return sessionRequest(request, "PAUSE", fTCPChannelCounter == 0);
}

// Waits for the answer even when channels are assigned, unlike PAUSE and TEARDOWN, so true means
// that the server agreed.
bool RTSPExchange::recordSubsession(Target const& target, char const* sessionId) {
  RequestDone done{fCarrier};
  if (noSession(sessionId) || !reconnect("RECORD")) return false;
  std::string request = T::recordRequest(subsessionTarget(target, false), nextCSeq(), sessionId,
                                         authorizationFor("RECORD"), fUserAgentHeader.c_str());
  return sessionRequest(request, "RECORD", true);
}

bool RTSPExchange::setParameter(char const* parameterName, char const* parameterValue) {
  RequestDone done{fCarrier};
  if (noSession(fLastSessionId) || !reconnect("SET_PARAMETER")) return false;
  std::string auth = authorizationFor("SET_PARAMETER");
  std::string request = T::setParameterRequest(orEmpty(fBaseUrl), nextCSeq(), fLastSessionId,
                                               auth, fUserAgentHeader.c_str(),
                                               orEmpty(parameterName), orEmpty(parameterValue));
  // The answer is left unread only if the manner places it on the media connection, channels are
  // assigned, and either a PLAY has succeeded or the carrier does not read that connection itself.
  // In the other cases it is awaited here.
  bool leftUnread = fManner.parameterAnswerOnMediaConnection && fTCPChannelCounter != 0 &&
                    (fPlaySent || !fCarrier.readsMediaConnection());
  return sessionRequest(request, "SET_PARAMETER", !leftUnread);
}

bool RTSPExchange::teardownSession(char const* sessionControlPath) {
  RequestDone done{fCarrier};
  if (noSession(fLastSessionId) || !reconnect("TEARDOWN")) return false;
  std::string auth = authorizationFor("TEARDOWN");
  std::string request = fCarrier.tunnelled(
      T::teardownRequest(sessionUrl(sessionControlPath), nextCSeq(), fLastSessionId, auth,
                         fUserAgentHeader.c_str()));
  bool read = fTCPChannelCounter == 0;
  if (!sessionRequest(request, "TEARDOWN", read)) return false;
  // The id is given up only when the server has confirmed the teardown. After a failure or an
  // unread answer it stays, so the session can still be named in another request.
  if (read) replace(fLastSessionId, nullptr);
  return true;
}

// Ends one subsession by the id passed in and leaves fLastSessionId as it is.
bool RTSPExchange::teardownSubsession(Target const& target, char const* sessionId) {
  RequestDone done{fCarrier};
  if (noSession(sessionId) || !reconnect("TEARDOWN")) return false;
  std::string request = fCarrier.tunnelled(
      T::teardownRequest(subsessionTarget(target, false), nextCSeq(), sessionId,
                         authorizationFor("TEARDOWN"), fUserAgentHeader.c_str()));
  return sessionRequest(request, "TEARDOWN", fTCPChannelCounter == 0);
}
