/*
 * Copies a URL and hides the secret parts of the copy, first the user information, then the query
 * values, leaving the rest readable.
 */
#include "client/UrlMask.h"

namespace kestrova {
namespace client {

std::string maskedUrl(std::string_view url, QueryValues maskedValues) {
    std::string out(url);
    size_t scheme = out.find("://");
    size_t hostStart = scheme == std::string::npos ? 0 : scheme + 3;
    // The "@" is sought backwards from here, so one later in the path or query is not taken for
    // the end of the user information.
    size_t pathStart = out.find_first_of("/?", hostStart);
    size_t at = out.rfind('@', pathStart == std::string::npos ? std::string::npos : pathStart);
    if (at != std::string::npos && at >= hostStart) {
        size_t colon = out.find(':', hostStart);
        size_t secretStart = colon != std::string::npos && colon < at ? colon + 1 : hostStart;
        out.replace(secretStart, at - secretStart, "****");
    }
    // Searched only now, as the replacement above may have shifted the positions.
    size_t query = out.find('?');
    if (query == std::string::npos) return out;
    std::string masked = out.substr(0, query + 1);
    size_t pos = query + 1;
    while (pos <= out.size()) {
        size_t end = out.find('&', pos);
        std::string field = out.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        size_t eq = field.find('=');
        // The name must match in full: "token2=x" stays visible under TokenOnly. A field without
        // "=" is copied as it is.
        bool secret = eq != std::string::npos && (maskedValues == QueryValues::All || field.compare(0, eq, "token") == 0);
        masked += secret ? field.substr(0, eq + 1) + "***" : field;
        if (end == std::string::npos) break;
        masked += '&';
        pos = end + 1;
    }
    return masked;
}

}  // namespace client
}  // namespace kestrova
