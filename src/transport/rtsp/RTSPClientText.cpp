/*
 * Builds RTSP requests by joining ready-made header lines, and reads replies one line at a time.
 * The optional header builders return either a whole line ending in CR LF or an empty string, so
 * the request builders can join them unconditionally and close with one blank line. For replies,
 * headerEnd frames the header block, takeLine or nextLine cuts it into lines, and the line parsers
 * report whether a line matched. The URL helpers split addresses and credentials, while mask hides
 * credentials, also in the URL that kasennaSdp embeds. The only lasting state is the locale object
 * that format creates on first use.
 */
#include "transport/rtsp/RTSPClientText.h"

#include "transport/framework/TextHelpers.h"
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <locale.h>

namespace RTSPClientText {

namespace {

// Tests characters directly so that neither the host's locale nor a negative char value can change
// the answer. NUL is not white space.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

using TextHelpers::startsWithNoCase;

// Case-sensitive, unlike startsWithNoCase. substr clamps to the text's length, so a text shorter
// than the prefix simply compares unequal.
bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// A cursor over one line with the matching rules of scanf formats: a blank
// in a pattern matches any run of white space (also none), literals match
// exactly, conversions read at least one character.
class Scanner {
 public:
  // Keeps a view, not a copy, so the scanned text must outlive the scanner.
  explicit Scanner(std::string_view text) : text_(text) {}

  void skipSpace() {
    while (pos_ < text_.size() && isSpace(text_[pos_])) ++pos_;
  }
  // A mismatch leaves the position where matching stopped; nothing is rewound. Callers therefore
  // start a new Scanner before trying another pattern. "Content-Length: " matches
  // "Content-Length:42" as well as "Content-Length:   42", because its blank may match nothing.
  bool literal(std::string_view pattern) {
    for (char c : pattern) {
      if (c == ' ') {
        skipSpace();
        continue;
      }
      if (pos_ >= text_.size() || text_[pos_] != c) return false;
      ++pos_;
    }
    return true;
  }
  // %[^stop]
  bool until(char stop, std::string& out) {
    size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] != stop) ++pos_;
    // The stop character is not consumed, so a literal that follows has to begin with it. The end
    // of the text also ends the run, and an empty run fails without touching out.
    if (pos_ == start) return false;
    out.assign(text_.substr(start, pos_ - start));
    return true;
  }
  // %s
  bool word(std::string& out) {
    skipSpace();
    size_t start = pos_;
    while (pos_ < text_.size() && !isSpace(text_[pos_])) ++pos_;
    if (pos_ == start) return false;
    out.assign(text_.substr(start, pos_ - start));
    return true;
  }
  // %d / %u / %hu: optional sign, at least one digit; saturates instead of
  // overflowing.
  bool integer(long long& out) {
    skipSpace();
    bool negative = false;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) {
      negative = text_[pos_] == '-';
      ++pos_;
    }
    size_t start = pos_;
    long long value = 0;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      // Digits are taken in only while value is below 10^14, so the largest result is
      // 999999999999999. Later digits are still consumed but dropped, which leaves the value far
      // above any 32-bit limit for unsignedInRange to reject.
      if (value < 100000000000000LL) value = value * 10 + (text_[pos_] - '0');
      ++pos_;
    }
    // A sign without digits fails, although the sign itself has then been consumed.
    if (pos_ == start) return false;
    out = negative ? -value : value;
    return true;
  }
  // Reads through a signed value so that "-1" is refused instead of wrapping to a large unsigned
  // number. out changes only on success.
  bool unsignedInRange(long long max, long long& out) {
    long long v = 0;
    if (!integer(v) || v < 0 || v > max) return false;
    out = v;
    return true;
  }
  // %f in the "C" locale.
  bool real(float& out) {
    skipSpace();
    // std::from_chars accepts neither leading white space nor a '+', so both are skipped here
    // first. It also ignores the locale, so '.' is the decimal point on every host.
    if (pos_ < text_.size() && text_[pos_] == '+') ++pos_;
    const char* first = text_.data() + pos_;
    const char* last = text_.data() + text_.size();
    float value = 0;
    auto result = std::from_chars(first, last, value);
    if (result.ec != std::errc() || result.ptr == first) return false;
    pos_ += size_t(result.ptr - first);
    out = value;
    return true;
  }
  size_t position() const { return pos_; }
  std::string_view rest() const { return text_.substr(pos_); }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

locale_t cLocale() {
  // Created once, with thread-safe initialisation, and kept for the life of the process.
  // Categories outside LC_NUMERIC come from the default "C" locale because the base is null.
  static locale_t locale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
  return locale;
}

// Adds up the sizes first so that the text is allocated once. The parts may view temporaries such
// as number(cseq), as these live until the whole calling expression ends.
std::string cat(std::initializer_list<std::string_view> parts) {
  size_t size = 0;
  for (auto part : parts) size += part.size();
  std::string text;
  text.reserve(size);
  for (auto part : parts) text.append(part);
  return text;
}

std::string number(unsigned value) { return std::to_string(value); }

}  // namespace

// ---- URLs --------------------------------------------------------------

bool hasRtspPrefix(std::string_view text) { return startsWithNoCase(text, kRtspPrefix); }

const char* splitRtspUrl(std::string_view url, std::string& host, uint16_t& port,
                         std::string_view& suffix) {
  if (!hasRtspPrefix(url)) return "URL is not of the form \"rtsp://\"";
  std::string_view rest = url.substr(kRtspPrefix.size());
  size_t slash = rest.find('/');
  // Only the part before the first '/' is searched, so an '@' in the path is not taken for the end
  // of user information. Without a slash, substr(0, npos) covers the whole rest.
  size_t at = rest.substr(0, slash).find('@');
  if (at != npos) rest.remove_prefix(at + 1);

  size_t hostEnd = 0;
  while (hostEnd < rest.size() && rest[hostEnd] != ':' && rest[hostEnd] != '/') ++hostEnd;
  if (hostEnd > kMaxHostLength) return "URL is too long";
  host.assign(rest.substr(0, hostEnd));
  rest.remove_prefix(hostEnd);

  port = 554;
  if (!rest.empty() && rest[0] == ':') {
    rest.remove_prefix(1);
    size_t digits = 0;
    unsigned long long value = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') {
      // Growth stops once value passes 65536, so a long digit string cannot overflow: "99999999"
      // stays at 99999 after five digits. The loop still consumes the other digits, and the range
      // check below refuses the value.
      if (value <= 65536) value = value * 10 + unsigned(rest[digits] - '0');
      ++digits;
    }
    if (digits == 0) return "No port number follows ':'";
    if (value < 1 || value > 65535) return "Bad port number";
    port = uint16_t(value);
    rest.remove_prefix(digits);
  }
  // Points into url, so it is valid only as long as that text. A leading '/' stays part of it.
  suffix = rest;
  return nullptr;
}

bool urlCredentials(std::string_view url, std::string& userName, std::string& password) {
  if (!hasRtspPrefix(url)) return false;
  std::string_view rest = url.substr(kRtspPrefix.size());
  size_t colon = npos;
  for (size_t i = 0; i < rest.size() && rest[i] != '/'; ++i) {
    // Only the first colon separates name and password; later ones belong to the password, so
    // "joe:a:b@cam" gives "joe" and "a:b". Without an '@' this colon may just precede a port,
    // which is why nothing is written until the '@' is found.
    if (rest[i] == ':' && colon == npos) colon = i;
    if (rest[i] == '@') {
      size_t userEnd = colon == npos ? i : colon;
      userName.assign(rest.substr(0, userEnd));
      password.assign(colon == npos ? std::string_view() : rest.substr(colon + 1, i - colon - 1));
      return true;
    }
  }
  return false;
}

std::string_view sessionUrl(std::string_view controlPath, std::string_view baseUrl) {
  if (controlPath.empty() || controlPath == "*") return baseUrl;
  return controlPath;
}

void subsessionUrlParts(std::string_view sessionUrlText, std::string_view controlPath,
                        std::string_view& prefix, std::string_view& separator,
                        std::string_view& suffix) {
  prefix = sessionUrlText;
  suffix = controlPath;
  size_t colon = suffix.find(':');
  size_t slash = suffix.find('/');
  bool absolute = colon != npos && (slash == npos || colon < slash);
  if (absolute) {
    // An absolute control path is the complete URL by itself, so prefix and separator are emptied
    // and joining all three parts still gives the right text.
    prefix = std::string_view();
    separator = std::string_view();
    return;
  }
  bool prefixEndsWithSlash = !prefix.empty() && prefix.back() == '/';
  bool suffixBeginsWithSlash = !suffix.empty() && suffix.front() == '/';
  separator = (prefixEndsWithSlash || suffixBeginsWithSlash) ? std::string_view() : "/";
}

// ---- Request texts ------------------------------------------------------

std::string format(const char* fmt, ...) {
  // uselocale switches only the calling thread. Without it, a host locale with a decimal comma
  // would put "1,500" into a Range header. Every path from here must reach the call that restores
  // the previous locale.
  locale_t previous = uselocale(cLocale());
  va_list args;
  va_start(args, fmt);
  va_list copy;
  va_copy(copy, args);
  // The first pass only measures. It uses up its argument list, so it works on a copy and leaves
  // args for the pass that writes. A zero or negative size yields an empty text.
  int size = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string text;
  if (size > 0) {
    // One byte more than the text, because vsnprintf also writes a terminating NUL; the second
    // resize drops it again.
    text.resize(size_t(size) + 1);
    std::vsnprintf(text.data(), text.size(), fmt, args);
    text.resize(size_t(size));
  }
  va_end(args);
  uselocale(previous);
  return text;
}

std::string userAgentHeader(std::string_view applicationName) {
  return cat({"User-Agent: ", applicationName, "\r\n"});
}

std::string scaleHeader(float sessionScale, float scale) {
  // The header is left out only when both scales are 1. A session running at 2 that goes back to 1
  // still gets "Scale: 1.000000", since otherwise the server would not be told of the change.
  if (sessionScale == 1.0f && scale == 1.0f) return std::string();
  return format("Scale: %f\r\n", double(scale));
}

// Negative values act as "not given": a negative start drops the header, a negative end leaves the
// range open. (1.5, -1) gives "npt=1.500-" and (1.5, 10) gives "npt=1.500-10.000".
std::string rangeHeader(double start, double end) {
  if (start < 0) return std::string();
  if (end < 0) return format("Range: npt=%.3f-\r\n", start);
  return format("Range: npt=%.3f-%.3f\r\n", start, end);
}

std::string sessionHeader(const char* sessionIdText) {
  if (sessionIdText == nullptr) return std::string();
  return cat({"Session: ", sessionIdText, "\r\n"});
}

std::string basicAuthorization(std::string_view encodedCredentials) {
  return cat({"Authorization: Basic ", encodedCredentials, "\r\n"});
}

// Only arranges the fields; response must already be the finished digest, and the values go
// between the quotes unchanged.
std::string digestAuthorization(std::string_view userName, std::string_view realm,
                                std::string_view nonce, std::string_view uri,
                                std::string_view response) {
  return cat({"Authorization: Digest username=\"", userName, "\", realm=\"", realm,
              "\", nonce=\"", nonce, "\", uri=\"", uri, "\", response=\"", response, "\"\r\n"});
}

// firstNumber is a channel id over TCP and a port otherwise; the second number of the pair is
// derived from it. multicast has no effect with TCP, which is written as unicast.
std::string setupTransportHeader(bool rawUdp, bool usingTcp, bool multicast, bool outgoing,
                                 unsigned firstNumber) {
  const char* mode = outgoing ? ";mode=receive" : "";
  const char* kind = rawUdp ? "RAW/RAW/UDP" : "RTP/AVP";
  if (usingTcp) {
    // Interleaved channel ids are one byte wide, so both numbers wrap: 255 gives
    // "interleaved=255-0" and 256 gives "interleaved=0-1".
    unsigned channel = firstNumber & 0xFF;
    return format("Transport: %s/TCP;unicast%s;interleaved=%u-%u\r\n", kind, mode, channel,
                  (channel + 1) & 0xFF);
  }
  return format("Transport: %s%s%s;client_port=%u-%u\r\n", kind,
                multicast ? ";multicast" : ";unicast", mode, firstNumber, firstNumber + 1);
}

std::string optionsRequest(std::string_view url, unsigned cseq, std::string_view agent) {
  return cat({"OPTIONS ", url, " RTSP/1.0\r\nCSeq: ", number(cseq), "\r\n", agent, "\r\n"});
}

std::string describeRequest(std::string_view url, unsigned cseq, bool allowKasenna,
                            std::string_view auth, std::string_view agent) {
  std::string_view accept = allowKasenna
                                ? "Accept: application/x-rtsp-mh, application/sdp\r\n"
                                : "Accept: application/sdp\r\n";
  return cat({"DESCRIBE ", url, " RTSP/1.0\r\nCSeq: ", number(cseq), "\r\n", accept, auth,
              agent, "\r\n"});
}

// The length counts the bytes of sdp, and nothing may follow the body, because the receiver would
// read extra bytes as the start of the next message.
std::string announceRequest(std::string_view url, unsigned cseq, std::string_view auth,
                            std::string_view sdp) {
  return cat({"ANNOUNCE ", url, " RTSP/1.0\r\nCSeq: ", number(cseq),
              "\r\nContent-Type: application/sdp\r\n", auth,
              "Content-length: ", number(unsigned(sdp.size())), "\r\n\r\n", sdp});
}

std::string setupRequest(std::string_view prefix, std::string_view separator,
                         std::string_view suffix, bool rawUdp, unsigned cseq,
                         std::string_view transportText, std::string_view session,
                         std::string_view auth, std::string_view agent) {
  std::string_view target = rawUdp ? std::string_view() : suffix;
  return cat({"SETUP ", prefix, separator, target, " RTSP/1.0\r\nCSeq: ", number(cseq), "\r\n",
              transportText, session, auth, agent, "\r\n"});
}

namespace {
// Common shape of the requests sent within a session. The parts in tail are appended in order and
// must together form complete header lines, since only the closing blank line is added here.
std::string sessionRequest(std::string_view method, std::string_view target, unsigned cseq,
                           std::string_view id, std::initializer_list<std::string_view> tail) {
  std::string text = cat({method, " ", target, " RTSP/1.0\r\nCSeq: ", number(cseq),
                          "\r\nSession: ", id, "\r\n"});
  for (auto part : tail) text.append(part);
  text.append("\r\n");
  return text;
}
}  // namespace

std::string playRequest(std::string_view target, unsigned cseq, std::string_view id,
                        std::string_view scaleText, std::string_view range,
                        std::string_view auth, std::string_view agent) {
  return sessionRequest("PLAY", target, cseq, id, {scaleText, range, auth, agent});
}

std::string pauseRequest(std::string_view target, unsigned cseq, std::string_view id,
                         std::string_view auth, std::string_view agent) {
  return sessionRequest("PAUSE", target, cseq, id, {auth, agent});
}

std::string recordRequest(std::string_view target, unsigned cseq, std::string_view id,
                          std::string_view auth, std::string_view agent) {
  return sessionRequest("RECORD", target, cseq, id, {"Range: npt=0-\r\n", auth, agent});
}

std::string teardownRequest(std::string_view target, unsigned cseq, std::string_view id,
                            std::string_view auth, std::string_view agent) {
  return sessionRequest("TEARDOWN", target, cseq, id, {auth, agent});
}

std::string setParameterRequest(std::string_view baseUrl, unsigned cseq, std::string_view id,
                                std::string_view auth, std::string_view agent,
                                std::string_view name, std::string_view value) {
  return sessionRequest("SET_PARAMETER", baseUrl, cseq, id,
                        {auth, agent, name, ": ", value, "\r\n"});
}

// Opens the receiving half of RTSP over HTTP. The matching POST has to carry the same cookie, as
// that is how the server pairs the two connections.
std::string tunnelGetRequest(std::string_view urlSuffix, std::string_view agent,
                             std::string_view cookie) {
  return cat({"GET ", urlSuffix, " HTTP/1.0\r\n", agent, "x-sessioncookie: ", cookie,
              "\r\nAccept: application/x-rtsp-tunnelled\r\nPragma: no-cache\r\n"
              "Cache-Control: no-cache\r\n\r\n"});
}

// Opens the sending half of the tunnel. The Content-Length is a constant in the text, not computed
// from what is sent afterwards.
std::string tunnelPostRequest(std::string_view urlSuffix, std::string_view agent,
                              std::string_view cookie) {
  return cat({"POST ", urlSuffix, " HTTP/1.0\r\n", agent, "x-sessioncookie: ", cookie,
              "\r\nContent-Type: application/x-rtsp-tunnelled\r\nPragma: no-cache\r\n"
              "Cache-Control: no-cache\r\nContent-Length: 32767\r\n"
              "Expires: Sun, 9 Jan 1972 00:00:00 GMT\r\n\r\n"});
}

// ---- Response framing ---------------------------------------------------

size_t headerEnd(std::string_view data) {
  // Line breaks in front of a message are skipped, or a leading CR LF CR LF would pass for an
  // empty header. The result still counts them: for "\r\nRTSP/1.0 200 OK\r\n\r\n" the blank line
  // is found at 17 and 21 is returned.
  size_t start = 0;
  while (start < data.size() && (data[start] == '\r' || data[start] == '\n')) ++start;
  size_t found = data.find("\r\n\r\n", start);
  return found == npos ? npos : found + 4;
}

char* nextLine(char* lineStart) {
  for (char* p = lineStart; *p != '\0'; ++p) {
    if (*p == '\r' || *p == '\n') {
      *p = '\0';
      ++p;
      // CR LF counts as one terminator. A text ending in a line break yields a pointer to an empty
      // string here, and only the next call returns nullptr.
      if (*p == '\n') ++p;
      return p;
    }
  }
  return nullptr;
}

bool takeLine(std::string_view& rest, std::string_view& line) {
  if (rest.empty()) return false;
  size_t end = 0;
  while (end < rest.size() && rest[end] != '\r' && rest[end] != '\n') ++end;
  line = rest.substr(0, end);
  // A last line without a terminator is still delivered. An empty line in the middle also returns
  // true, so callers recognise the end of a header by the empty line, not by the result.
  if (end == rest.size()) {
    rest = std::string_view();
    return true;
  }
  size_t next = end + 1;
  if (next < rest.size() && rest[next] == '\n') ++next;
  rest.remove_prefix(next);
  return true;
}

bool statusCode(std::string_view line, unsigned& code) {
  Scanner scan(line);
  std::string version;
  long long value = 0;
  // The first word is read but not checked, so "HTTP/1.0 200 OK" gives 200 just as "RTSP/1.0 200
  // OK" does.
  if (!scan.word(version) || !scan.unsignedInRange(0xFFFFFFFFLL, value)) return false;
  code = unsigned(value);
  return true;
}

// ---- Header lines -------------------------------------------------------

Challenge authChallenge(std::string_view line, std::string& realm, std::string& nonce) {
  {
    Scanner scan(line);
    // Parsed into locals so that realm and nonce change only when the whole Digest pattern
    // matched. A Digest line whose realm is not directly followed by a nonce ends up as
    // Challenge::none with both left as they were.
    std::string r, n;
    if (scan.literal("WWW-Authenticate: Digest realm=\"") && scan.until('"', r) &&
        scan.literal("\", nonce=\"") && scan.until('"', n)) {
      realm = r;
      nonce = n;
      return Challenge::digest;
    }
  }
  Scanner scan(line);
  std::string r;
  if (scan.literal("WWW-Authenticate: Basic realm=\"") && scan.until('"', r)) {
    realm = r;
    // Basic has no nonce; clearing it keeps one from an earlier Digest challenge from lingering in
    // the caller's string.
    nonce.clear();
    return Challenge::basic;
  }
  return Challenge::none;
}

// Only the two listed spellings match. The number is passed on as parsed, including a minus sign,
// so the caller has to check its range before using it as a size.
bool contentLength(std::string_view line, long long& length) {
  for (std::string_view name : {"Content-Length: ", "Content-length: "}) {
    Scanner scan(line);
    if (scan.literal(name) && scan.integer(length)) return true;
  }
  return false;
}

bool contentBase(std::string_view line, std::string& base) {
  constexpr std::string_view name = "Content-Base:";
  if (!startsWith(line, name)) return false;
  std::string_view rest = line.substr(name.size());
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  base.assign(rest);
  return true;
}

bool headerWord(std::string_view line, std::string_view name, std::string& word) {
  Scanner scan(line);
  return scan.literal(name) && scan.word(word);
}

bool sessionId(std::string_view line, std::string& id) {
  Scanner scan(line);
  // "Session: 1234;timeout=60" gives "1234". Without a ';' the whole rest of the line is taken,
  // trailing blanks included.
  return scan.literal("Session: ") && scan.until(';', id);
}

bool cseq(std::string_view line, unsigned& value) {
  constexpr std::string_view name = "CSeq:";
  if (!startsWithNoCase(line, name)) return false;
  Scanner scan(line.substr(name.size()));
  long long v = 0;
  if (!scan.unsignedInRange(0xFFFFFFFFLL, v)) return false;
  value = unsigned(v);
  return true;
}

bool caseInsensitivePrefix(std::string_view line, std::string_view prefix,
                           std::string_view& value) {
  if (!startsWithNoCase(line, prefix)) return false;
  value = line.substr(prefix.size());
  return true;
}

bool scale(std::string_view line, float& value) {
  std::string_view rest;
  if (!caseInsensitivePrefix(line, "Scale: ", rest)) return false;
  Scanner scan(rest);
  return scan.real(value);
}

namespace {

// Transport header fields: runs of ';' are skipped, an empty field ends them.
bool nextTransportField(std::string_view& rest, std::string_view& field) {
  while (!rest.empty() && rest.front() == ';') rest.remove_prefix(1);
  if (rest.empty()) return false;
  size_t end = rest.find(';');
  field = rest.substr(0, end);
  // Leaves rest on the ';', which the next call skips. "a;;b;" therefore yields "a", then "b",
  // then false.
  rest.remove_prefix(end == npos ? rest.size() : end);
  return true;
}

// "<name>%hu".
bool portField(std::string_view field, std::string_view name, uint16_t& port) {
  Scanner scan(field);
  long long value = 0;
  // The name must stand at the start of the field, so "port=" does not match "server_port=". Of a
  // pair such as "5000-5001" only the first number is read, and a number above 65535 makes the
  // field count as unknown.
  if (!scan.literal(name) || !scan.unsignedInRange(0xFFFF, value)) return false;
  port = uint16_t(value);
  return true;
}

// "interleaved=%u-%u", kept as 8-bit channel ids.
bool interleavedField(std::string_view field, Transport& result) {
  Scanner scan(field);
  long long a = 0, b = 0;
  if (!(scan.literal("interleaved=") && scan.unsignedInRange(0xFFFFFFFFLL, a) &&
        scan.literal("-") && scan.unsignedInRange(0xFFFFFFFFLL, b)))
    return false;
  // Written only after both numbers were read, so a malformed field leaves the result alone.
  // Larger numbers keep their low 8 bits: 256 becomes channel 0.
  result.rtpChannelId = uint8_t(a);
  result.rtcpChannelId = uint8_t(b);
  return true;
}

}  // namespace

// Does not check the header name: a first field such as "Transport: RTP/AVP" matches no test and
// is passed over. The caller must hand in the right line. When a field repeats, the last readable
// one wins.
Transport transport(std::string_view line) {
  Transport result;
  std::string source, destination;
  bool haveServerPort = false, haveClientPort = false, haveChannels = false;
  // Multicast is assumed until a "unicast" field says otherwise.
  bool haveMulticastPort = false, multicast = true;
  uint16_t serverPort = 0, clientPort = 0, multicastPort = 0;

  std::string_view rest = line, field;
  while (nextTransportField(rest, field)) {
    if (portField(field, "server_port=", serverPort)) {
      haveServerPort = true;
      continue;
    }
    if (portField(field, "client_port=", clientPort)) {
      haveClientPort = true;
      continue;
    }
    if (startsWithNoCase(field, "source=")) {
      source.assign(field.substr(7));
      continue;
    }
    if (interleavedField(field, result)) {
      haveChannels = true;
      continue;
    }
    if (field == "unicast") {
      multicast = false;
      continue;
    }
    if (startsWithNoCase(field, "destination=")) {
      destination.assign(field.substr(12));
      continue;
    }
    if (portField(field, "port=", multicastPort)) haveMulticastPort = true;
  }

  if (multicast && !destination.empty() && haveMulticastPort) {
    result.recognised = true;
    result.address = destination;
    result.serverPort = multicastPort;
  } else if (haveServerPort || haveClientPort || haveChannels) {
    result.recognised = true;
    result.address = source;
    // A server that names no port of its own is assumed to use the client's number. The address
    // may be empty here, when no source was given.
    result.serverPort = haveServerPort ? serverPort : clientPort;
  } else {
    result.rtpChannelId = result.rtcpChannelId = 255;
  }
  return result;
}

// ---- RTSP through an HTTP front end ---------------------------------------

std::string tunnelUserAgentHeader(std::string_view applicationName) {
  bool named = !applicationName.empty();
  return cat({"User-Agent: ", applicationName, named ? " (" : "", kFrameworkBanner,
              kFrameworkVersion, named ? ")" : "", "\r\n"});
}

std::string tunnelEnvelope(std::string_view request) {
  return cat({"POST ", kTunnelPath, " HTTP/1.0\r\nContent-length: ", number(unsigned(request.size())),
              "\r\n\r\n", request});
}

std::string tunnelHeader(int tunnelId) { return format("Tunnel: %d\r\n", tunnelId); }

std::string withTunnelHeader(std::string_view request, int tunnelId) {
  size_t session = request.find("\r\nSession: ");
  if (session == npos) return std::string(request);
  // The match begins at the CR LF in front of "Session: ", so the search starts 2 bytes later;
  // otherwise it would find that same line break and place the new header before the Session line.
  size_t lineEnd = request.find("\r\n", session + 2);
  if (lineEnd == npos) return std::string(request);
  size_t at = lineEnd + 2;
  return cat({request.substr(0, at), tunnelHeader(tunnelId), request.substr(at)});
}

bool tunnelId(std::string_view line, int& id) {
  Scanner scan(line);
  long long value = 0;
  if (!scan.literal("Tunnel:") || !scan.integer(value)) return false;
  id = int(value);
  return true;
}

int parseTunnelHeader(std::string_view text) {
  size_t at = text.find("Tunnel: ");
  if (at == npos) return -1;
  std::string_view rest = text.substr(at);
  int id = 0;
  // Cutting at the CR keeps the parser within its line. CR and LF count as white space for the
  // scanner, so an empty value would otherwise take a number from the start of the next line. -1
  // stands for an unreadable number as well as a missing header.
  return tunnelId(rest.substr(0, rest.find('\r')), id) ? id : -1;
}

Transport olderTransport(std::string_view line) {
  Transport result;
  constexpr std::string_view prefix = "Transport: ";
  if (!startsWithNoCase(line, prefix)) return result;
  bool haveServerPort = false, haveChannels = false;
  std::string_view rest = line.substr(prefix.size()), field;
  while (nextTransportField(rest, field)) {
    if (portField(field, "server_port=", result.serverPort))
      haveServerPort = true;
    else if (startsWithNoCase(field, "source="))
      result.address.assign(field.substr(7));
    else if (interleavedField(field, result))
      haveChannels = true;
  }
  // Fields were written straight into result, so a fresh object is returned to drop a source
  // address found without port or channels. Unlike transport(), a client port is not accepted as a
  // substitute.
  if (!haveServerPort && !haveChannels) return Transport();
  result.recognised = true;
  return result;
}

// "RTP-Info: url=trackID=1;seq=45;rtptime=900" sets track 1, seq 45 and timestamp 900. True means
// only that the prefix matched, so callers must look at the has flags. info is not reset, so pass
// a fresh one.
bool rtpInfo(std::string_view line, RtpInfo& info) {
  std::string_view rest;
  if (!caseInsensitivePrefix(line, "RTP-Info: ", rest)) return false;
  while (!rest.empty()) {
    size_t end = rest.find(';');
    std::string_view field = rest.substr(0, end);
    rest.remove_prefix(end == npos ? rest.size() : end + 1);
    long long v = 0;
    // Both prefixes are 12 characters long, the offset used below. Other forms, such as a full
    // URL, leave hasTrackId as it was.
    if (startsWith(field, "url=trackID=") || startsWith(field, "url=trackid=")) {
      Scanner scan(field.substr(12));
      if (scan.unsignedInRange(0xFFFFFFFFLL, v)) {
        info.trackId = unsigned(v);
        info.hasTrackId = true;
        continue;
      }
    }
    Scanner scan(field);
    if (scan.literal("seq=") && scan.unsignedInRange(0xFFFF, v)) {
      info.seq = uint16_t(v);
      info.hasSeq = true;
      continue;
    }
    scan = Scanner(field);
    if (scan.literal("rtptime=") && scan.unsignedInRange(0xFFFFFFFFLL, v)) {
      info.timestamp = unsigned(v);
      info.hasTimestamp = true;
    }
  }
  return true;
}

// ---- Kasenna media descriptions -----------------------------------------

namespace {
// The next word at or after cursor (white space before it skipped; the
// cursor itself is not moved, as the callers advance it by word lengths).
bool wordAt(std::string_view text, size_t cursor, std::string& word) {
  if (cursor >= text.size()) return false;
  Scanner scan(text.substr(cursor));
  return scan.word(word);
}

void advance(std::string_view text, size_t& cursor, size_t by) {
  // Compares with the remaining length instead of adding first, so the sum cannot overflow and the
  // cursor stops at the end. It relies on cursor never exceeding text.size(), or the subtraction
  // would wrap.
  cursor = (by >= text.size() - cursor) ? text.size() : cursor + by;
}
}  // namespace

KasennaDescription scanKasenna(std::string_view text) {
  KasennaDescription result;
  size_t cursor = 0;
  std::string word;
  // Ends at the closing tag or when no word is left. Words are split at white space only, so the
  // tag is recognised only when it stands alone. Each round moves the cursor forward, so the loop
  // terminates.
  while (word != "</MediaDescription>") {
    if (!wordAt(text, cursor, word)) break;
    if (word == "VideoPid" || word == "AudioPid" || word == "Duration") {
      // Saved because word is overwritten by the one between keyword and value. wordAt leaves word
      // unchanged when it fails, hence the clear() below.
      std::string which = word;
      advance(text, cursor, word.size() + 1);
      if (!wordAt(text, cursor, word)) word.clear();
      advance(text, cursor, word.size() + 1);
      long long value = 0;
      if (cursor < text.size()) {
        Scanner scan(text.substr(cursor));
        if (scan.integer(value)) {
          if (which == "VideoPid") result.videoPid = int(value);
          else if (which == "AudioPid") result.audioPid = int(value);
          else result.duration = unsigned(value);
        }
      }
      // A fixed step, not the length of the value. In "VideoPid = 49 ; " the cursor goes 0, 9, 11,
      // reads 49, moves to 14, and the final advance by the length of "=" plus one puts it at 16,
      // behind the ";".
      advance(text, cursor, 3);
    }
    if (word == "TypeSpecificData") {
      advance(text, cursor, word.size() + 1);
      if (!wordAt(text, cursor, word)) word.clear();
      advance(text, cursor, word.size() + 1);
      std::string type;
      if (wordAt(text, cursor, type)) result.contentType = type;
      std::printf("Kasenna Content Type: %s\n", result.contentType.c_str());
      advance(text, cursor, 3);
    }
    advance(text, cursor, word.size() + 1);
  }
  return result;
}

std::string kasennaSdp(uint32_t address, std::string_view url, unsigned duration, int videoPid) {
  // The address is in network order, so its bytes in memory are already in dotted order on hosts
  // of either endianness.
  const auto* b = reinterpret_cast<const unsigned char*>(&address);
  std::string maskedUrl = mask(url);
  // The npt range is in seconds and duration is divided by 1000000 with the fraction dropped, so
  // 90500000 becomes "npt=0-90".
  return format(
      "v=0\r\no=NoSpacesAllowed 1 1 IN IP4 %u.%u.%u.%u\r\ns=%s\r\nc=IN IP4 %u.%u.%u.%u\r\n"
      "t=0 0\r\na=control:*\r\na=range:npt=0-%u\r\nm=video 1554 RAW/RAW/UDP 33\r\n"
      "a=control:trackID=%d\r\n",
      b[0], b[1], b[2], b[3], maskedUrl.c_str(), b[0], b[1], b[2], b[3], duration / 1000000,
      videoPid);
}

// ---- Credential masking -------------------------------------------------

namespace {
constexpr std::string_view kMask = "****";

// Quotes and angle brackets are included so that a URL inside a quoted header value or markup ends
// where its enclosure does.
bool endsAuthority(char c) {
  return c == '/' || isSpace(c) || c == '"' || c == '\'' || c == '<' || c == '>' || c == '\0';
}
}  // namespace

std::string mask(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  // The Authorization header is looked for only at the start of a line; the beginning of the text
  // counts as one.
  bool lineStart = true;
  while (i < text.size()) {
    if (lineStart && startsWithNoCase(text.substr(i), "Authorization:")) {
      // Keep the header name and the scheme word; hide the rest of the line.
      size_t p = i + 14;
      while (p < text.size() && (text[p] == ' ' || text[p] == '\t')) ++p;
      while (p < text.size() && !isSpace(text[p])) ++p;
      out.append(text.substr(i, p - i));
      size_t end = p;
      while (end < text.size() && text[end] != '\r' && text[end] != '\n') ++end;
      // A header with nothing after its scheme word gets no mask, so it comes out unchanged.
      if (end > p) {
        out.append(" ");
        out.append(kMask);
      }
      i = end;
      lineStart = false;
      continue;
    }
    if (text.compare(i, 3, "://") == 0) {
      size_t start = i + 3;
      size_t end = start;
      while (end < text.size() && !endsAuthority(text[end])) ++end;
      std::string_view authority = text.substr(start, end - start);
      // The last '@' is used so that a password containing one is hidden whole: "joe:p@ss@cam" has
      // its colon at 3 and last '@' at 8 and becomes "joe:****@cam".
      size_t at = authority.rfind('@');
      size_t colon = authority.find(':');
      out.append("://");
      // The colon must come before the '@'; in "joe@cam:554" it belongs to the port and nothing is
      // hidden.
      if (at != npos && colon != npos && colon < at) {
        out.append(authority.substr(0, colon + 1));
        out.append(kMask);
        out.append(authority.substr(at));
      } else {
        out.append(authority);
      }
      // Stops on the delimiter itself, so a line break there is still copied by the code below and
      // sets lineStart for a header that follows.
      i = end;
      lineStart = false;
      continue;
    }
    char c = text[i++];
    out.push_back(c);
    lineStart = c == '\n' || c == '\r';
  }
  return out;
}

bool carriesCredentials(std::string_view text) { return mask(text) != text; }

}  // namespace RTSPClientText
