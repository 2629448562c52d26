#pragma once
// The parts of a stream or receiver URL, scheme://user@host:port/path?query,
// each as long as the URL gives it. A plain value over a text: no state,
// callable from any thread.

#include <string>
#include <string_view>

namespace kestrova {
namespace media {

struct UrlParts {
    std::string protocol;  // before the first ":"; empty without one
    std::string user;      // before an "@" that comes ahead of the path
    std::string host;
    // The number after a ":" behind the host (0 when no digit follows, the
    // largest int when it is larger), -1 without that ":".
    int port = -1;
    // The rest from the first "/" or "?" after the host, query included; the
    // whole text when it has no ":".
    std::string path;

    static UrlParts split(std::string_view url);
};

}  // namespace media
}  // namespace kestrova
