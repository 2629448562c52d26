// Every parser of server text in RTSPClientText, fed one input
// taken as a response header, its lines, a URL and a Kasenna description,
// and as a tunnel front end's answer and a request sent through it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "transport/rtsp/RTSPClientText.h"

namespace T = RTSPClientText;

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  std::string_view input(reinterpret_cast<char const*>(data), size);
  (void)T::headerEnd(input);

  std::string host, text, realm, nonce;
  uint16_t port = 0;
  std::string_view suffix, prefix, separator, path;
  (void)T::splitRtspUrl(input, host, port, suffix);
  (void)T::urlCredentials(input, host, text);
  T::subsessionUrlParts(input, input.substr(input.size() / 2), prefix, separator, path);
  (void)T::mask(input);
  (void)T::scanKasenna(input);
  (void)T::parseTunnelHeader(input);
  (void)T::withTunnelHeader(input, 7);

  std::string_view rest = input, line;
  while (T::takeLine(rest, line)) {
    unsigned value = 0;
    long long length = 0;
    float scale = 0;
    T::RtpInfo info;
    (void)T::statusCode(line, value);
    (void)T::authChallenge(line, realm, nonce);
    (void)T::contentLength(line, length);
    (void)T::contentBase(line, text);
    (void)T::headerWord(line, "Server:", text);
    (void)T::sessionId(line, text);
    (void)T::cseq(line, value);
    (void)T::scale(line, scale);
    (void)T::transport(line);
    (void)T::rtpInfo(line, info);
    int tunnel = 0;
    (void)T::tunnelId(line, tunnel);
    (void)T::olderTransport(line);
  }

  // The in-place splitter works on a NUL-terminated copy.
  std::vector<char> copy(input.begin(), input.end());
  copy.push_back('\0');
  for (char* cursor = copy.data(); cursor != nullptr;) cursor = T::nextLine(cursor);
  return 0;
}
