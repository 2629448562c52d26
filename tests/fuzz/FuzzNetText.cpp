// The texts of the socket and time helpers: the input as a time text, a URL
// (into outputs of the sizes the callers give, and into tiny ones), tokens
// over a few delimiter sets, and as HTTP status and header lines.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "impl/net/NetUtils.h"

namespace net = kestrova::media;

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  std::string text(reinterpret_cast<char const*>(data), size);
  char const* c = text.c_str();  // stops at the first NUL, as callers' texts do

  net::Timestamp time;
  (void)net::parseTimestamp(c, &time);
  (void)net::parseTimestamp("", &time);

  char protocol[16], user[64], host[256], path[1024];
  int port = 0;
  net::splitUrl(protocol, sizeof protocol, user, sizeof user, host, sizeof host, &port, path, sizeof path, c);
  char one[1], two[2];
  net::splitUrl(one, 1, two, 2, one, 1, nullptr, two, 2, c);

  std::vector<std::string> tokens;
  net::tokenize(text, ",", tokens);
  net::tokenize(text, " \t\r\n;=&", tokens);
  net::tokenize(text, "", tokens);

  std::string cookie;
  std::string_view rest(text);
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    (void)net::isHttpOkStatus(line);
    (void)net::readSessionCookie(line, &cookie);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return 0;
}
