/*
 * Checks how UrlParts::split cuts a URL into protocol, user, host, port and path, with a table of
 * complete, partial and malformed URLs whose five parts are each compared.
 */
#include "impl/net/UrlParts.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace kestrova::media {
namespace {

struct Case {
    std::string url;
    std::string protocol;
    std::string user;
    std::string host;
    // -1 when the URL has no port, but 0 when a colon is followed by no digit. A number too large
    // for an int becomes INT_MAX.
    int port;
    std::string path;
};

TEST(UrlPartsTest, SplitsEachKindOfUrl) {
    const std::string longHost(300, 'h');
    const std::string longUser = "name:" + std::string(200, 'p');
    const std::string longPath = "/" + std::string(2000, 'x') + "?ticket=" + std::string(600, 't');
    // Digits end the port, not the slash: "h:8x/a" gives port 8 and leaves "x/a" as the path.
    // Without a colon the whole text is the path.
    const Case cases[] = {
        {"rtsp://h:554/x?y", "rtsp", "", "h", 554, "/x?y"},
        {"rtsp://admin:s3cr:t@h:554/x?y", "rtsp", "admin:s3cr:t", "h", 554, "/x?y"},
        {"ws://h/p?q=1", "ws", "", "h", -1, "/p?q=1"},
        // An "@" in a query without a path: the user part ends at the "?".
        {"ws://h?q=a@b", "ws", "h", "", -1, "?q=a@b"},
        {"ws://h/p?mail=a@b", "ws", "", "h", -1, "/p?mail=a@b"},
        {"no-colon/here", "", "", "", -1, "no-colon/here"},
        {"http:/h:80/a", "http", "", "h", 80, "/a"},
        {"http:h/a", "http", "", "h", -1, "/a"},
        {"http:///a", "http", "", "", -1, "/a"},
        {"http://h:/a", "http", "", "h", 0, "/a"},
        {"http://h:8x/a", "http", "", "h", 8, "x/a"},
        {"http://h:99999999999/a", "http", "", "h", INT_MAX, "/a"},
        {"http://u:p@cam.local", "http", "u:p", "cam.local", -1, ""},
        {"http://@h/a", "http", "", "h", -1, "/a"},
        {"", "", "", "", -1, ""},
        // Every part as long as the URL gives it, however long.
        {"wss://" + longUser + "@" + longHost + ":8443" + longPath, "wss", longUser, longHost, 8443,
         longPath},
        {std::string(40, 'p') + "://h/a", std::string(40, 'p'), "", "h", -1, "/a"},
    };
    for (const Case& c : cases) {
        // The longest URL here has 3126 characters, so the trace shows only its start.
        SCOPED_TRACE(c.url.substr(0, 80));
        const UrlParts parts = UrlParts::split(c.url);
        EXPECT_EQ(parts.protocol, c.protocol);
        EXPECT_EQ(parts.user, c.user);
        EXPECT_EQ(parts.host, c.host);
        EXPECT_EQ(parts.port, c.port);
        EXPECT_EQ(parts.path, c.path);
    }
}

}  // namespace
}  // namespace kestrova::media
