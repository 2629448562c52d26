#pragma once
// The texts of the RTSP client: URL and credential splitting, request texts,
// response framing and header-line parsing, and masking of credentials in
// texts that are logged or handed on. Plain functions over byte ranges, so
// they are testable without sockets; every parser is bounded by the length
// of the range it is given, never by a NUL or a fixed buffer.
// Called from any thread; no shared state.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace RTSPClientText {

// ---- URLs --------------------------------------------------------------

inline constexpr std::string_view kRtspPrefix = "rtsp://";
inline constexpr unsigned kMaxHostLength = 99;

// True when text begins with "rtsp://" in any case.
bool hasRtspPrefix(std::string_view text);

// Splits an RTSP URL into host, port (554 by default) and suffix (the rest
// after host and port). Returns nullptr on success, else the failure
// message ("URL is not of the form ...", "URL is too long", ...).
const char* splitRtspUrl(std::string_view url, std::string& host, uint16_t& port,
                         std::string_view& suffix);

// User name and password from the user information of an RTSP URL.
// False when the URL carries no '@' before its first '/'.
bool urlCredentials(std::string_view url, std::string& userName, std::string& password);

// Session and subsession URL parts: prefix + separator + suffix name the
// subsession. sessionUrl is the session's control path unless it is empty
// or "*", when it is the base URL.
std::string_view sessionUrl(std::string_view controlPath, std::string_view baseUrl);
void subsessionUrlParts(std::string_view sessionUrlText, std::string_view controlPath,
                        std::string_view& prefix, std::string_view& separator,
                        std::string_view& suffix);

// ---- Request texts ------------------------------------------------------

// printf-style formatting in the "C" numeric locale, whatever the host's.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

std::string userAgentHeader(std::string_view applicationName);
std::string scaleHeader(float sessionScale, float scale);
std::string rangeHeader(double start, double end);
std::string sessionHeader(const char* sessionId);  // empty for nullptr
// encodedCredentials: base64 of user name, ":" and password.
std::string basicAuthorization(std::string_view encodedCredentials);
std::string digestAuthorization(std::string_view userName, std::string_view realm,
                                std::string_view nonce, std::string_view uri,
                                std::string_view response);
std::string setupTransportHeader(bool rawUdp, bool usingTcp, bool multicast, bool outgoing,
                                 unsigned firstNumber);

std::string optionsRequest(std::string_view url, unsigned cseq, std::string_view agent);
std::string describeRequest(std::string_view url, unsigned cseq, bool allowKasenna,
                            std::string_view auth, std::string_view agent);
std::string announceRequest(std::string_view url, unsigned cseq, std::string_view auth,
                            std::string_view sdp);
std::string setupRequest(std::string_view prefix, std::string_view separator,
                         std::string_view suffix, bool rawUdp, unsigned cseq,
                         std::string_view transport, std::string_view session,
                         std::string_view auth, std::string_view agent);
// PLAY, PAUSE, RECORD and TEARDOWN name their target as one text.
std::string playRequest(std::string_view target, unsigned cseq, std::string_view sessionId,
                        std::string_view scale, std::string_view range, std::string_view auth,
                        std::string_view agent);
std::string pauseRequest(std::string_view target, unsigned cseq, std::string_view sessionId,
                         std::string_view auth, std::string_view agent);
std::string recordRequest(std::string_view target, unsigned cseq, std::string_view sessionId,
                          std::string_view auth, std::string_view agent);
std::string teardownRequest(std::string_view target, unsigned cseq, std::string_view sessionId,
                            std::string_view auth, std::string_view agent);
std::string setParameterRequest(std::string_view baseUrl, unsigned cseq,
                                std::string_view sessionId, std::string_view auth,
                                std::string_view agent, std::string_view name,
                                std::string_view value);
std::string tunnelGetRequest(std::string_view urlSuffix, std::string_view agent,
                             std::string_view cookie);
std::string tunnelPostRequest(std::string_view urlSuffix, std::string_view agent,
                              std::string_view cookie);

// ---- Response framing ---------------------------------------------------

inline constexpr size_t npos = std::string_view::npos;

// Length up to and including the first CR LF CR LF, searched from the first
// byte that is neither CR nor LF; npos when there is none.
size_t headerEnd(std::string_view data);

// Ends the line at lineStart (NUL-terminated text) in place; returns the
// start of the next line, or nullptr when lineStart holds the last line.
char* nextLine(char* lineStart);

// Lines of a header text without changing it: returns the first line and
// advances rest past its terminator (CR LF, CR, LF). False at the end.
bool takeLine(std::string_view& rest, std::string_view& line);

// First unsigned number after the first word of a status line.
bool statusCode(std::string_view line, unsigned& code);

// ---- Header lines (one line, without its terminator) ---------------------

enum class Challenge { none, digest, basic };
// "WWW-Authenticate: Digest realm=\"...\", nonce=\"...\"" or
// "WWW-Authenticate: Basic realm=\"...\"" (names matched exactly).
Challenge authChallenge(std::string_view line, std::string& realm, std::string& nonce);

// "Content-Length: %d" or "Content-length: %d".
bool contentLength(std::string_view line, long long& length);
// A line beginning with "Content-Base:"; base is the rest after blanks and
// tabs (possibly empty).
bool contentBase(std::string_view line, std::string& base);
// "<name> %s": the first word after name (name includes its colon).
bool headerWord(std::string_view line, std::string_view name, std::string& word);
// "Session: %[^;]".
bool sessionId(std::string_view line, std::string& id);
// "CSeq: %u", name in any case.
bool cseq(std::string_view line, unsigned& value);
// A line beginning with prefix in any case; value is the rest.
bool caseInsensitivePrefix(std::string_view line, std::string_view prefix,
                           std::string_view& value);
// "Scale: " in any case followed by a number.
bool scale(std::string_view line, float& value);

struct Transport {
  bool recognised = false;
  std::string address;  // empty: none
  uint16_t serverPort = 0;
  uint8_t rtpChannelId = 255;
  uint8_t rtcpChannelId = 255;
};
Transport transport(std::string_view line);

struct RtpInfo {
  bool hasTrackId = false, hasSeq = false, hasTimestamp = false;
  unsigned trackId = 0;
  uint16_t seq = 0;
  unsigned timestamp = 0;
};
// A line beginning with "RTP-Info: " in any case.
bool rtpInfo(std::string_view line, RtpInfo& info);

// ---- RTSP through an HTTP front end (HTTPTunnelClient) -------------------

inline constexpr std::string_view kTunnelPath = "/cgi-bin/nph-rtsp_http_tunnel";
// The streaming framework's identification in the tunnel client's User-Agent.
inline constexpr std::string_view kFrameworkBanner = "Kestrova Streaming Media v";
inline constexpr std::string_view kFrameworkVersion = "0.1";

// "User-Agent: name (banner version)\r\n", or the banner and version alone
// for an empty name.
std::string tunnelUserAgentHeader(std::string_view applicationName);
// The request in its POST envelope; the Content-length is that of request.
std::string tunnelEnvelope(std::string_view request);
// "Tunnel: id\r\n".
std::string tunnelHeader(int tunnelId);
// The request with a Tunnel header right after its Session header line;
// a request without a Session header comes back unchanged.
std::string withTunnelHeader(std::string_view request, int tunnelId);
// "Tunnel: %d" (one header line).
bool tunnelId(std::string_view line, int& id);
// The number after the first "Tunnel: " anywhere in text, or -1 without one.
int parseTunnelHeader(std::string_view text);
// The older transport parser: the line begins with "Transport: " in any
// case; only "server_port=", "source=" and "interleaved=" are known, and
// the line is recognised when a server port or channel ids were found.
Transport olderTransport(std::string_view line);

// ---- Kasenna media descriptions -----------------------------------------

struct KasennaDescription {
  int videoPid = 0;
  int audioPid = 0;
  unsigned duration = 0;
  std::string contentType;
};
KasennaDescription scanKasenna(std::string_view description);
std::string kasennaSdp(uint32_t serverAddressNetworkOrder, std::string_view url,
                       unsigned duration, int videoPid);

// ---- Credential masking -------------------------------------------------

// A copy of text with the password of every URL's user information and the
// value of every Authorization header line replaced by "****".
std::string mask(std::string_view text);
// True when text carries something mask() would hide.
bool carriesCredentials(std::string_view text);

}  // namespace RTSPClientText
