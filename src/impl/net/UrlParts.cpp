/*
 * Cuts a URL in one pass from left to right: an index moves past the scheme, user, host and port
 * in turn, and whatever is left becomes the path. Malformed text is never rejected; a part that is
 * missing keeps its default.
 */
#include "impl/net/UrlParts.h"

#include <climits>

namespace kestrova {
namespace media {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

UrlParts UrlParts::split(std::string_view url) {
    UrlParts parts;
    const size_t colon = url.find(':');
    if (colon == std::string_view::npos) {
        parts.path = std::string(url);
        return parts;
    }
    parts.protocol = std::string(url.substr(0, colon));

    size_t p = colon + 1;
    for (int i = 0; i < 2 && p < url.size() && url[p] == '/'; ++i) ++p;

    const size_t at = url.find('@', p);
    const size_t slash = url.find('/', p);
    if (at != std::string_view::npos && (slash == std::string_view::npos || slash > at)) {
        // The user part ends at the "@", or where a query starts before it.
        const size_t end = url.find_first_of("@?", p);
        parts.user = std::string(url.substr(p, end - p));
        p = end;
        if (p < url.size() && url[p] == '@') ++p;
    }

    size_t hostEnd = url.find_first_of(":/?", p);
    if (hostEnd == std::string_view::npos) hostEnd = url.size();
    parts.host = std::string(url.substr(p, hostEnd - p));
    p = hostEnd;

    if (p < url.size() && url[p] == ':') {
        ++p;
        int value = 0;
        for (; p < url.size() && isDigit(url[p]); ++p) {
            const int digit = url[p] - '0';
            // Testing before multiplying avoids signed overflow: 214748364 followed by 7 still
            // fits, followed by 8 it becomes INT_MAX and stays there.
            value = value > (INT_MAX - digit) / 10 ? INT_MAX : value * 10 + digit;
        }
        parts.port = value;
    }
    parts.path = std::string(url.substr(p));
    return parts;
}

}  // namespace media
}  // namespace kestrova
