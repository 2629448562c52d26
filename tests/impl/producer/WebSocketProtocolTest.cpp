// The WebSocket stream protocol's functions over bytes and JSON values, and
// the reassembly of received messages: no socket involved.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "impl/net/NetUtils.h"
#include "impl/producer/WebSocketMessageAssembler.h"
#include "impl/producer/WebSocketProtocol.h"
#include "peers/MediaFixtures.h"
#include "peers/Subprocess.h"

using kestrova::media::WebSocketMessageAssembler;
using kestrova::media::WebSocketProtocol;

namespace {

// The tests follow the order in which a stream uses the protocol: parseUrl turns a URL into
// parameters, buildInit turns those into a command, and serialize gives its bytes. Received JSON
// then goes through parseJson to errorOf, parseAnswer or parseEvent, and later tests cover the
// metadata table, the splitting of video messages and the joining of fragments. Most tests walk a
// table of cases with non-fatal checks that print the input, so one failing row does not hide the
// others. No state is shared between tests, but in the metadata and assembler tests the steps
// build on each other and their order matters. The HEVC test also needs a fixture clip and the
// ffmpeg program.
std::vector<uint8_t> bytes(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

// Meant for texts that should parse. A failure is recorded with the reader's message but does not
// stop the test, and the value is returned anyway; tests of malformed text call parseJson
// directly.
Json::Value parse(const std::string& text) {
    Json::Value value;
    std::string errors;
    std::vector<uint8_t> data = bytes(text);
    EXPECT_TRUE(WebSocketProtocol::parseJson(data.data(), data.size(), value, errors)) << errors;
    return value;
}

// Expected times go through parseTimestamp, which returns 0 on success, so the tests check
// agreement with that parser and hold no literal epoch seconds.
int64_t utc(const char* digits) {
    kestrova::media::Timestamp t;
    EXPECT_EQ(kestrova::media::parseTimestamp(digits, &t), 0);
    return t.seconds;
}

// Each row fixes the whole result. The path keeps its query exactly as written, including pairs
// that were dropped or taken out while the parameters were collected.
TEST(WebSocketProtocolUrl, QueryPairsHostPortAndPath) {
    struct Case {
        const char* url;
        const char* host;
        int port;
        const char* path;
        // Compared as a whole map, so a surplus key fails the row just as a missing one does.
        std::map<std::string, std::string> params;
        bool cloud;
    };
    const Case cases[] = {
        {"ws://host:8080/stream?objid=5&streamnum=0", "host", 8080, "/stream?objid=5&streamnum=0",
         {{"objid", "5"}, {"streamnum", "0"}}, false},
        // The first occurrence of a key wins.
        {"ws://h:1/s?objid=5&streamnum=1&objid=7", "h", 1, "/s?objid=5&streamnum=1&objid=7",
         {{"objid", "5"}, {"streamnum", "1"}}, false},
        // cloud=1 is taken, not stored; cloud=no is an ordinary pair.
        {"ws://h:1/s?cloud=1&objid=5", "h", 1, "/s?cloud=1&objid=5", {{"objid", "5"}}, true},
        {"ws://h:1/s?cloud=true", "h", 1, "/s?cloud=true", {}, true},
        {"ws://h:1/s?cloud=no", "h", 1, "/s?cloud=no", {{"cloud", "no"}}, false},
        // A key without a value is stored empty; extra "=" pieces dropped.
        {"ws://h:1/s?audio&x=1=2&&", "h", 1, "/s?audio&x=1=2&&", {{"audio", ""}, {"x", "1"}},
         false},
        // No port: -1, nothing applied.
        {"wss://h/s?objid=1", "h", -1, "/s?objid=1", {{"objid", "1"}}, false},
        // No query, or two "?": no parameters.
        {"ws://h:1/s", "h", 1, "/s", {}, false},
        {"ws://h:1/s?a=1?b=2", "h", 1, "/s?a=1?b=2", {}, false},
    };
    for (const Case& c : cases) {
        WebSocketProtocol::StreamUrl url = WebSocketProtocol::parseUrl(c.url);
        EXPECT_EQ(url.host, c.host) << c.url;
        EXPECT_EQ(url.port, c.port) << c.url;
        EXPECT_EQ(url.path, c.path) << c.url;
        EXPECT_EQ(url.params, c.params) << c.url;
        EXPECT_EQ(url.cloud, c.cloud) << c.url;
    }
}

TEST(WebSocketProtocolUrl, LongHostAndTicketAreTakenWhole) {
    // A signed ticket makes the query long; a host name may be long too.
    const std::string host(200, 'h');
    const std::string ticket(1500, 't');
    // The "audio" key stands behind the 1500-character ticket on purpose: if the query were cut at
    // some buffer size, the key would be lost as well as the end of the ticket.
    const std::string path = "/s?objid=5&streamnum=0&ticket=" + ticket + "&audio";
    WebSocketProtocol::StreamUrl url =
        WebSocketProtocol::parseUrl("wss://" + std::string(150, 'u') + "@" + host + ":443" + path);
    EXPECT_EQ(url.user, std::string(150, 'u'));
    EXPECT_EQ(url.host, host);
    EXPECT_EQ(url.port, 443);
    EXPECT_EQ(url.path, path);
    EXPECT_EQ(url.params.at("ticket"), ticket);
    EXPECT_EQ(url.params.count("audio"), 1u);
}

TEST(WebSocketProtocolUrl, SpeedParameterReplacesTheSpeed) {
    WebSocketProtocol::StreamUrl url = WebSocketProtocol::parseUrl("ws://h:1/s?speed=2.5");
    EXPECT_TRUE(url.hasSpeed);
    EXPECT_FLOAT_EQ(url.speed, 2.5f);
    // Unlike cloud=1, the speed pair stays in the parameters as text after it has been applied.
    EXPECT_EQ(url.params.at("speed"), "2.5");
    // Without a value (or a number) the speed stays as it was.
    EXPECT_FALSE(WebSocketProtocol::parseUrl("ws://h:1/s?speed").hasSpeed);
    EXPECT_FALSE(WebSocketProtocol::parseUrl("ws://h:1/s?speed=fast").hasSpeed);
}

TEST(WebSocketProtocolUrl, LogsHideTicketsAndUserInformation) {
    // With a colon in the user part, the name stays readable and what follows the colon is masked.
    // The ticket's value ends at the next "&", so streamnum survives.
    EXPECT_EQ(WebSocketProtocol::maskUrl("wss://bob:secret@h:1/s?objid=1&ticket=T0P&streamnum=0"),
              "wss://bob:****@h:1/s?objid=1&ticket=****&streamnum=0");
    // Without a colon there is no telling a name from a credential, so the whole user part is
    // masked.
    EXPECT_EQ(WebSocketProtocol::maskUrl("ws://bob@h:1/s?ticket=abc"),
              "ws://****@h:1/s?ticket=****");
    // The JSON form is masked up to the closing quote, and the rest of the command, its line feed
    // included, is unchanged.
    EXPECT_EQ(WebSocketProtocol::maskTickets("{\"objid\":\"1\",\"ticket\":\"abc\"}\n"),
              "{\"objid\":\"1\",\"ticket\":\"****\"}\n");
    // An empty ticket shows as empty: nothing to hide.
    EXPECT_EQ(WebSocketProtocol::maskTickets("\"ticket\":\"\""), "\"ticket\":\"\"");
}

// Gives buildInit its parameters by way of parseUrl, so the init tests cover the path from URL
// text to command bytes.
std::map<std::string, std::string> query(const std::string& url) {
    return WebSocketProtocol::parseUrl(url).params;
}

TEST(WebSocketProtocolInit, CompactSortedWithFinalLineFeed) {
    // The URL says audio=0, yet the command carries "audio":true: the presence of the key counts,
    // not its value. streamnum is sent as "streamid", and a missing ticket is sent as an empty
    // string.
    WebSocketProtocol::InitRequest r =
        WebSocketProtocol::buildInit(query("ws://h:1/s?objid=12&streamnum=0&audio=0"), "", 1.0f);
    EXPECT_EQ(WebSocketProtocol::serialize(r.command),
              "{\"cmd\":\"init\",\"objid\":\"12\",\"params\":{\"audio\":true,\"raw\":true},"
              "\"streamid\":\"0\",\"ticket\":\"\"}\n");
    // Without times in the URL there is no stored interval, so the request asks for the base
    // directory to be cleared and reports no window.
    EXPECT_TRUE(r.clearBaseDirectory);
    EXPECT_FALSE(r.hasWindow);
}

// The mode depends on the times and the base directory together. Two times that parse plus a
// directory give the widened interval: 10:30:12 goes down to 10:30:00 and 10:30:41 goes up to
// 10:31:00. If either condition fails, the times are not widened and the base directory is to be
// cleared.
TEST(WebSocketProtocolInit, StoredIntervalsAndSpeed) {
    struct Case {
        const char* times;
        const char* baseDirectory;
        // At 1.0 neither "fast" nor "speed" is sent. At another speed the store mode sends the
        // flag, and the mode without a directory sends the number.
        float speed;
        // Compared as text, so the number format counts too: times go out as unquoted integers and
        // the speed as 2.0.
        const char* params;  // the "params" member as sent
        bool window;
        bool clear;
    };
    const Case cases[] = {
        // Store mode: widened to whole 30-second chunks, "fast" at another speed.
        {"startTime=20261216103012&endTime=20261216103041", "/arch", 2.0f,
         "{\"audio\":false,\"endTime\":20261216103100,\"fast\":true,\"raw\":true,"
         "\"startTime\":20261216103000}",
         true, false},
        {"startTime=20261216103012&endTime=20261216103041", "/arch", 1.0f,
         "{\"audio\":false,\"endTime\":20261216103100,\"raw\":true,\"startTime\":20261216103000}",
         true, false},
        // An end on a boundary stays.
        {"startTime=20261216103012&endTime=20261216103030", "/arch", 1.0f,
         "{\"audio\":false,\"endTime\":20261216103030,\"raw\":true,\"startTime\":20261216103000}",
         true, false},
        // No base directory: the URL's times as they are, "speed" at another speed.
        {"startTime=20261216103012&endTime=20261216103041", "", 2.0f,
         "{\"audio\":false,\"endTime\":20261216103041,\"raw\":true,\"speed\":2.0,"
         "\"startTime\":20261216103012}",
         false, true},
        // Times that do not parse are sent as far as their digits go.
        {"startTime=2026x&endTime=20261216103041", "/arch", 1.0f,
         "{\"audio\":false,\"endTime\":20261216103041,\"raw\":true,\"startTime\":2026}", false,
         true},
        // Only one time: nothing sent, speed neither.
        {"startTime=20261216103012", "/arch", 2.0f, "{\"audio\":false,\"raw\":true}", false, true},
    };
    for (const Case& c : cases) {
        // The URL has no audio key, which is why each expected text holds "audio":false.
        std::string url = std::string("ws://h:1/s?objid=1&streamnum=0&") + c.times;
        WebSocketProtocol::InitRequest r =
            WebSocketProtocol::buildInit(query(url), c.baseDirectory, c.speed);
        Json::Value params = r.command["params"];
        // serialize ends a nested object with a line feed just as it does a whole command, hence
        // the one added to the expected text.
        EXPECT_EQ(WebSocketProtocol::serialize(params), std::string(c.params) + "\n") << url;
        EXPECT_EQ(r.hasWindow, c.window) << url;
        EXPECT_EQ(r.clearBaseDirectory, c.clear) << url;
        if (c.window) {
            // The controller's window stays the requested one.
            EXPECT_EQ(r.windowStart, utc("20261216103012"));
            // Skips the 8 characters of "endTime=". In the rows with a window this is the last
            // pair, so the rest of the string is just the digits. For the first row that is
            // 10:30:41, although 10:31:00 was sent.
            EXPECT_EQ(r.windowEnd, utc(strstr(c.times, "endTime=") + 8));
        }
    }
}

TEST(WebSocketProtocolCommands, ControlCommandBytes) {
    EXPECT_EQ(WebSocketProtocol::serialize(WebSocketProtocol::buildPlay()), "{\"cmd\":\"play\"}\n");
    EXPECT_EQ(WebSocketProtocol::serialize(WebSocketProtocol::buildPause()),
              "{\"cmd\":\"pause\"}\n");
    EXPECT_EQ(WebSocketProtocol::serialize(WebSocketProtocol::buildSetSpeed(4.0f)),
              "{\"cmd\":\"set\",\"params\":{\"speed\":4.0}}\n");
    // 0.1f widened to double is about 0.10000000149, so printing it at full double precision would
    // send those extra digits. The expected text holds the short form.
    EXPECT_EQ(WebSocketProtocol::serialize(WebSocketProtocol::buildSetSpeed(0.1f)),
              "{\"cmd\":\"set\",\"params\":{\"speed\":0.1}}\n");
    // The target is given in seconds and sent as a 14-digit date and time, as a JSON number
    // without quotes. Such a number does not fit in 32 bits.
    EXPECT_EQ(WebSocketProtocol::serialize(
                  WebSocketProtocol::buildSetTimestamp(utc("20261216103012"))),
              "{\"cmd\":\"set\",\"params\":{\"ts\":20261216103012}}\n");
    // Past 2038: the target stays 64-bit.
    EXPECT_EQ(WebSocketProtocol::serialize(
                  WebSocketProtocol::buildSetTimestamp(utc("20990101000000"))),
              "{\"cmd\":\"set\",\"params\":{\"ts\":20990101000000}}\n");
}

// A member that is present is not enough: an empty string, null, {} and [] count as no error. A
// string's text comes back without quotes, while a number or an object comes back as compact JSON
// without a line feed.
TEST(WebSocketProtocolMessages, ErrorMemberOnlyWhenNotEmpty) {
    struct Case {
        const char* json;
        bool error;
        const char* text;
    };
    const Case cases[] = {
        {"{\"error\":\"no such camera\"}", true, "no such camera"},
        {"{\"error\":5}", true, "5"},
        {"{\"error\":{\"code\":3}}", true, "{\"code\":3}"},
        {"{\"error\":\"\"}", false, ""},
        {"{\"error\":null}", false, ""},
        {"{\"error\":{}}", false, ""},
        {"{\"error\":[]}", false, ""},
        {"{\"mime\":\"video/mp4\"}", false, ""},
    };
    for (const Case& c : cases) {
        std::string text;
        EXPECT_EQ(WebSocketProtocol::errorOf(parse(c.json), text), c.error) << c.json;
        // The text is checked only where an error was reported; the other rows make no demand on
        // it.
        if (c.error) {
            EXPECT_EQ(text, c.text) << c.json;
        }
    }
}

TEST(WebSocketProtocolMessages, BadJsonIsReported) {
    Json::Value value;
    std::string errors;
    std::vector<uint8_t> data = bytes("{\"mime\":");
    EXPECT_FALSE(WebSocketProtocol::parseJson(data.data(), data.size(), value, errors));
    // A failed parse has to leave a reason, since callers have nothing else to show for it.
    EXPECT_FALSE(errors.empty());
    // Exactly the given length is read: the rest of the buffer is not.
    std::vector<uint8_t> longer = bytes("{\"a\":1}{{{{");
    // The first 7 bytes are exactly {"a":1}. The value and the error text are reused from the
    // failed call, so a good parse must not depend on fresh ones.
    EXPECT_TRUE(WebSocketProtocol::parseJson(longer.data(), 7, value, errors)) << errors;
}

// Texts on which the JSON reader throws rather than failing: each is a
// failed parse with a reason, and the next parse works as before.
TEST(WebSocketProtocolMessages, TextsTheReaderThrowsOnAreFailedParses) {
    // Puts the nesting inside member "a", so the outer object adds one more level to the given
    // depth. With the {"b": opening, the innermost member has no value, but the depth limit is
    // reached on the way in, before that spot is read.
    auto nested = [](const std::string& open, const std::string& close, int depth) {
        std::string text = "{\"a\":";
        for (int i = 0; i < depth; ++i) text += open;
        for (int i = 0; i < depth; ++i) text += close;
        return text + "}";
    };
    const std::string cases[] = {
        nested("[", "]", 1000),
        nested("{\"b\":", "}", 1000),
        // Unclosed: the depth is passed before the end is seen.
        "{\"a\":" + std::string(5000, '['),
        "{\"metadata\":[{\"pts\":\"20261216103012\",\"list\":" + nested("[", "]", 1200) + "}]}",
    };
    for (const std::string& text : cases) {
        Json::Value value;
        std::string errors;
        std::vector<uint8_t> data = bytes(text);
        // These texts run to thousands of characters, so a failure prints just the first 40.
        EXPECT_FALSE(WebSocketProtocol::parseJson(data.data(), data.size(), value, errors))
            << text.substr(0, 40);
        // Ties the failure to the nesting depth. Without this check, a row that failed for a plain
        // syntax error would pass unnoticed.
        EXPECT_NE(errors.find("stackLimit"), std::string::npos) << errors;
        // A caller gets a null value, not the part of the tree built before the reader threw.
        EXPECT_TRUE(value.isNull());
        EXPECT_EQ(parse("{\"mime\":\"video/x-jpeg\"}")["mime"].asString(), "video/x-jpeg");
    }
    // Deep, but within the reader's limit: read as usual.
    Json::Value deep = parse(nested("[", "]", 900));
    EXPECT_TRUE(deep["a"].isArray());
}

// The codec and the usable flag are separate results: video/mp4 with a missing, bare or non-string
// "vconf" is still H264, but not usable. The mp4 type may carry parameters after a semicolon,
// while x-jpeg with parameters is Unknown. Members of the wrong JSON type are treated as unusable
// instead of throwing.
TEST(WebSocketProtocolMessages, AnswerTable) {
    // 00 00 00 01 67 42 (6 bytes) and 00 00 00 01 (4 bytes only).
    const std::string sets = "AAAAAWdC";
    // A start code with nothing behind it decodes well but holds no parameter set, so it must not
    // count as usable.
    const std::string startCodeOnly = "AAAAAQ==";
    struct Case {
        std::string json;
        WebSocketProtocol::Codec codec;
        bool usable;
        // Size of the decoded audio configuration. "EYg=" decodes to 2 bytes, yet the JPEG row
        // expects 0, because the member is not taken over for that codec.
        size_t aconf;
    };
    const Case cases[] = {
        {"{\"mime\":\"video/x-jpeg\",\"aconf\":\"EYg=\"}", WebSocketProtocol::Codec::Jpeg, false, 0},
        {"{\"mime\":\"video/x-jpeg; q=1\"}", WebSocketProtocol::Codec::Unknown, false, 0},
        {"{\"mime\":\"video/mp4; codecs=avc1\",\"vconf\":\"" + sets + "\",\"aconf\":\"EYg=\"}",
         WebSocketProtocol::Codec::H264, true, 2},
        {"{\"mime\":\"video/x-hevc\",\"vconf\":\"" + sets + "\"}", WebSocketProtocol::Codec::Hevc,
         true, 0},
        {"{\"mime\":\"video/mp4\"}", WebSocketProtocol::Codec::H264, false, 0},
        {"{\"mime\":\"video/mp4\",\"vconf\":\"" + startCodeOnly + "\"}",
         WebSocketProtocol::Codec::H264, false, 0},
        {"{\"mime\":\"video/mp4\",\"vconf\":{\"x\":1}}", WebSocketProtocol::Codec::H264, false, 0},
        {"{\"mime\":\"audio/x-aac\"}", WebSocketProtocol::Codec::Unknown, false, 0},
        {"{\"mime\":[\"video/mp4\"]}", WebSocketProtocol::Codec::Unknown, false, 0},
        {"{\"pts\":\"20261216103012\"}", WebSocketProtocol::Codec::Unknown, false, 0},
    };
    for (const Case& c : cases) {
        WebSocketProtocol::InitAnswer a = WebSocketProtocol::parseAnswer(parse(c.json));
        EXPECT_EQ(a.codec, c.codec) << c.json;
        EXPECT_EQ(a.vconfUsable, c.usable) << c.json;
        EXPECT_EQ(a.aconf.size(), c.aconf) << c.json;
    }
    WebSocketProtocol::InitAnswer h264 = WebSocketProtocol::parseAnswer(
        parse("{\"mime\":\"video/mp4\",\"vconf\":\"" + sets + "\"}"));
    // The decoded block keeps its leading start code; splitVideo is later given a block in this
    // same form.
    EXPECT_EQ(h264.vconf, (std::vector<uint8_t>{0, 0, 0, 1, 0x67, 0x42}));
}

TEST(WebSocketProtocolMessages, EventTimesMetadataAndNotices) {
    // Stands for the time of the previous event. Both parts differ from the values in the texts,
    // so the checks show which part was carried over and which was replaced.
    struct timeval before = {1000, 7};
    WebSocketProtocol::Event e =
        WebSocketProtocol::parseEvent(parse("{\"pts\":\"20261216103012.5\"}"), before);
    EXPECT_TRUE(e.hasPts);
    EXPECT_EQ(e.pts.tv_sec, utc("20261216103012"));
    EXPECT_EQ(e.pts.tv_usec, 5);  // the digits as they stand
    // A time that does not parse keeps the seconds, takes the microseconds.
    e = WebSocketProtocol::parseEvent(parse("{\"pts\":\"garbage.42\"}"), before);
    EXPECT_EQ(e.pts.tv_sec, 1000);
    EXPECT_EQ(e.pts.tv_usec, 42);
    // A time has to be a JSON string; a bare number gives no time at all.
    e = WebSocketProtocol::parseEvent(parse("{\"pts\":12}"), before);
    EXPECT_FALSE(e.hasPts);
    // A hostile fraction gives no time past the second: frame times in
    // microseconds stay far from overflowing.
    e = WebSocketProtocol::parseEvent(parse("{\"pts\":\"20260101120000.9223372036854775807\"}"),
                                      before);
    EXPECT_EQ(e.pts.tv_sec, utc("20260101120000"));
    // Of the 19 fraction digits the first six are kept, so the result stays below 1000000 whatever
    // length the server sends.
    EXPECT_EQ(e.pts.tv_usec, 922337);

    e = WebSocketProtocol::parseEvent(
        parse("{\"metadata\":[{\"pts\":\"20261216103012\",\"list\":{\"a\":1},\"x\":true},"
              "{\"pts\":\"20261216103012\",\"list\":{}},"
              "{\"pts\":\"nope\",\"list\":{\"a\":1}},"
              "{\"list\":{\"a\":1}}, 7]}"),
        before);
    // Of the five elements just the first qualifies. The others have an empty list, a time that
    // does not parse, no time, or are not objects, and they are skipped without spoiling the good
    // one. Fatal, because the next lines index the vector.
    ASSERT_EQ(e.metadata.size(), 1u);
    EXPECT_EQ(e.metadata[0].first.tv_sec, utc("20261216103012"));
    // The stored text is the whole element, not just its list: compact, keys sorted, without the
    // line feed, so that elements can be joined into an array later.
    EXPECT_EQ(e.metadata[0].second, "{\"list\":{\"a\":1},\"pts\":\"20261216103012\",\"x\":true}");
    // A single object in place of an array is read as an array of one.
    e = WebSocketProtocol::parseEvent(
        parse("{\"metadata\":{\"pts\":\"20261216103013\",\"list\":{\"b\":2}}}"), before);
    EXPECT_EQ(e.metadata.size(), 1u);

    // The event name must match exactly. An unknown name or a value that is not a string gives
    // None.
    const std::pair<const char*, WebSocketProtocol::Notice> notices[] = {
        {"{\"event\":\"EOS\"}", WebSocketProtocol::Notice::EndOfStream},
        {"{\"event\":\"EOA\"}", WebSocketProtocol::Notice::EndOfArchive},
        {"{\"event\":\"EOC\"}", WebSocketProtocol::Notice::EndOfChunk},
        {"{\"event\":\"EOX\"}", WebSocketProtocol::Notice::None},
        {"{\"event\":{\"EOS\":1}}", WebSocketProtocol::Notice::None},
    };
    for (const auto& n : notices)
        EXPECT_EQ(WebSocketProtocol::parseEvent(parse(n.first), before).notice, n.second) << n.first;
}

TEST(WebSocketProtocolMetadata, JoinedPerTimeAndPrunedUpToTheEntryUsed) {
    WebSocketProtocol::MetadataTable table;
    struct timeval t10 = {10, 0}, t20 = {20, 0}, t30 = {30, 0};
    // Added out of time order on purpose: the table sorts by time, while elements under the same
    // time keep the order in which they came.
    WebSocketProtocol::addMetadata(table, t20, "{\"a\":1}");
    WebSocketProtocol::addMetadata(table, t20, "{\"b\":2}");
    WebSocketProtocol::addMetadata(table, t10, "{\"c\":3}");
    WebSocketProtocol::addMetadata(table, t30, "{\"d\":4}");
    std::string text;
    // A frame between entries takes the first one not earlier than it.
    struct timeval t15 = {15, 0};
    // With entries at 10, 20 and 30, a frame at 15 takes the one at 20. That entry and the older
    // one at 10 are both removed, leaving 30.
    ASSERT_TRUE(WebSocketProtocol::takeMetadata(table, t15, text));
    EXPECT_EQ(text, "[{\"a\":1},{\"b\":2}]");
    ASSERT_EQ(table.size(), 1u);  // the entry at 10 went with it
    // A frame at exactly an entry's time takes that entry.
    ASSERT_TRUE(WebSocketProtocol::takeMetadata(table, t30, text));
    EXPECT_EQ(text, "[{\"d\":4}]");
    EXPECT_TRUE(table.empty());
    // Nothing at or after the frame: everything older goes.
    WebSocketProtocol::addMetadata(table, t10, "{\"e\":5}");
    // The call changes the table even when it returns false, so a caller cannot retry with an
    // earlier frame time.
    EXPECT_FALSE(WebSocketProtocol::takeMetadata(table, t20, text));
    EXPECT_TRUE(table.empty());
}

// A server sending metadata for times that never come (or no video at all)
// fills the table only up to its limits; the earliest entries go first.
TEST(WebSocketProtocolMetadata, FloodKeepsTheLatestWithinCountAndBytes) {
    WebSocketProtocol::MetadataTable table;
    const size_t flood = WebSocketProtocol::kMetadataEntriesLimit * 4;
    for (size_t i = 0; i < flood; ++i)
        WebSocketProtocol::addMetadata(table, {static_cast<time_t>(1000 + i), 0}, "{\"n\":1}");
    ASSERT_EQ(table.size(), WebSocketProtocol::kMetadataEntriesLimit);
    // Times run from 1000 to 1000 + flood - 1, so with the earliest dropped first, the survivors
    // are the last kMetadataEntriesLimit of them. The two ends together with the size prove that
    // none is missing between.
    EXPECT_EQ(table.entries.begin()->first.tv_sec,
              static_cast<time_t>(1000 + flood - WebSocketProtocol::kMetadataEntriesLimit));
    EXPECT_EQ(table.entries.rbegin()->first.tv_sec, static_cast<time_t>(1000 + flood - 1));

    // Large elements: bounded by bytes, also when they pile up under one time.
    const std::string large(300000, 'x');
    for (int i = 0; i < 40; ++i) {
        // One element goes under a new time and one under the shared time 9999, so both many
        // entries and one growing entry are covered. Together the 80 elements come to 24 million
        // bytes.
        WebSocketProtocol::addMetadata(table, {static_cast<time_t>(5000 + i), 0}, large);
        WebSocketProtocol::addMetadata(table, {9999, 0}, large);
    }
    // Hides the bytes() helper within this test. The sum is taken afresh from the stored texts to
    // check the running total that the table keeps itself.
    size_t bytes = 0;
    for (const auto& entry : table.entries) bytes += entry.second.size();
    EXPECT_EQ(table.bytes, bytes);
    EXPECT_LE(bytes, WebSocketProtocol::kMetadataBytesLimit);
    // A lower bound as well: a table that threw everything away on reaching its limit would
    // satisfy the upper one.
    EXPECT_GT(bytes, WebSocketProtocol::kMetadataBytesLimit / 2);

    // Small limits: the count and the byte total kept as entries come and go.
    WebSocketProtocol::MetadataTable small;
    // The last two arguments replace the default limits: 3 entries and 100 bytes. Of the times 0
    // to 4, the entries at 2, 3 and 4 remain.
    for (int i = 0; i < 5; ++i) WebSocketProtocol::addMetadata(small, {i, 0}, "{}", 3, 100);
    ASSERT_EQ(small.size(), 3u);
    EXPECT_EQ(small.entries.begin()->first.tv_sec, 2);
    std::string text;
    // Takes the entry at 3 and prunes the one at 2, so just the one at 4 is left.
    ASSERT_TRUE(WebSocketProtocol::takeMetadata(small, {3, 0}, text));
    EXPECT_EQ(text, "[{}]");
    EXPECT_EQ(small.size(), 1u);
    // Entries are stored with the opening bracket and without the closing one, which is added when
    // they are taken. The bracket counts towards the bytes.
    EXPECT_EQ(small.bytes, 3u);  // "[{}"
    WebSocketProtocol::addMetadata(small, {7, 0}, std::string(200, 'y'), 3, 100);
    // The earlier entry goes first, but the new one still exceeds 100 bytes, so it is removed as
    // well and the table ends empty.
    EXPECT_EQ(small.size(), 0u);  // one entry larger than the whole table
    EXPECT_EQ(small.bytes, 0u);
}

// Annex B units of the HEVC fixture's first key frame (start codes removed).
std::vector<std::vector<uint8_t>> hevcUnits() {
    std::string clip = kestrova::peers::mediaFixture(kestrova::peers::MediaKind::HevcMov);
    std::string out = clip + ".annexb.hevc";
    std::string output;
    // Copying keeps the encoder's own bytes; the bitstream filter replaces the length prefixes of
    // the MOV container with start codes, which the scan below relies on.
    int rc = kestrova::peers::runCommand({"ffmpeg", "-v", "error", "-y", "-i", clip, "-c:v", "copy",
                                          "-bsf:v", "hevc_mp4toannexb", "-frames:v", "1", "-f",
                                          "hevc", out + ".tmp"},
                                         std::chrono::seconds(30), &output);
    EXPECT_EQ(rc, 0) << output;
    // Written under a temporary name and renamed, so a test process running at the same time does
    // not read a half-written file under the final name.
    rename((out + ".tmp").c_str(), out.c_str());
    std::ifstream in(out, std::ios::binary);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<size_t> starts;
    // Looks for 00 00 01 and records the offset behind it. A four-byte start code matches from its
    // second byte. Writing i + 3 <= size avoids the unsigned wrap that size - 3 would give for
    // very short data.
    for (size_t i = 0; i + 3 <= data.size(); ++i)
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) starts.push_back(i + 3);
    std::vector<std::vector<uint8_t>> units;
    for (size_t k = 0; k < starts.size(); ++k) {
        // A unit ends where the next 00 00 01 begins. Zeros before that belong to the next start
        // code or to padding, since an HEVC unit does not end in a zero byte, so the loop below
        // trims them.
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : data.size();
        while (end > starts[k] && data[end - 1] == 0) --end;
        units.emplace_back(data.begin() + starts[k], data.begin() + end);
    }
    return units;
}

TEST(WebSocketProtocolVideo, HevcParameterSetsSplitFromRealEncoderOutput) {
    std::vector<std::vector<uint8_t>> units = hevcUnits();
    const uint8_t sc[4] = {0, 0, 0, 1};
    std::vector<uint8_t> block;  // "vconf": VPS, SPS, PPS, each behind a start code
    std::vector<uint8_t> slice;
    for (const auto& u : units) {
        // The HEVC unit type is the six bits below the top bit of the first byte: 0x40 gives 32, a
        // VPS.
        int type = (u[0] >> 1) & 0x3F;
        // 32, 33 and 34 are VPS, SPS and PPS. 19 and 20 are the IDR slices; other units, such as
        // SEI, are left out of the message.
        if (type >= 32 && type <= 34) {
            block.insert(block.end(), sc, sc + 4);
            block.insert(block.end(), u.begin(), u.end());
        } else if (type == 19 || type == 20) {
            slice = u;
        }
    }
    // Fatal, because the offsets and iterators below need a real block and a real slice.
    ASSERT_GT(block.size(), 20u);
    ASSERT_FALSE(slice.empty());
    // kind 0, then the block (with its start code), 00 00 00 01, the slice.
    std::vector<uint8_t> message = {0};
    message.insert(message.end(), block.begin(), block.end());
    message.insert(message.end(), sc, sc + 4);
    message.insert(message.end(), slice.begin(), slice.end());

    WebSocketProtocol::VideoParts parts =
        WebSocketProtocol::splitVideo(message.data(), message.size(), block);
    ASSERT_TRUE(parts.hasParameterSets);
    // Offsets count from the start of the message, kind byte included. The range leaves out the
    // first start code but keeps those between the sets, hence block.begin() + 4.
    EXPECT_EQ(std::vector<uint8_t>(message.begin() + parts.parameterSets.offset,
                                   message.begin() + parts.parameterSets.offset +
                                       parts.parameterSets.length),
              std::vector<uint8_t>(block.begin() + 4, block.end()));
    // The picture begins behind its own start code and runs to the end of the message.
    EXPECT_EQ(std::vector<uint8_t>(message.begin() + parts.picture.offset, message.end()), slice);
    EXPECT_EQ(parts.picture.offset + parts.picture.length, message.size());

    // Sets that differ from the block: one frame from offset 5.
    std::vector<uint8_t> other = block;
    // Same length and one changed byte at the very end, so a comparison of sizes or of a prefix
    // would wrongly split the message.
    other.back() ^= 0xFF;
    parts = WebSocketProtocol::splitVideo(message.data(), message.size(), other);
    EXPECT_FALSE(parts.hasParameterSets);
    // 5 is the kind byte plus the four bytes of the start code.
    EXPECT_EQ(parts.picture.offset, 5u);
    // A plain slice message: one frame from offset 5.
    std::vector<uint8_t> plain = {0, 0, 0, 0, 1};
    plain.insert(plain.end(), slice.begin(), slice.end());
    parts = WebSocketProtocol::splitVideo(plain.data(), plain.size(), block);
    EXPECT_FALSE(parts.hasParameterSets);
    EXPECT_EQ(parts.picture.offset, 5u);
    EXPECT_EQ(parts.picture.length, slice.size());
    // Without a block the whole rest is the frame.
    parts = WebSocketProtocol::splitVideo(message.data(), message.size(), {});
    EXPECT_FALSE(parts.hasParameterSets);
    EXPECT_EQ(parts.picture.offset, 5u);
    EXPECT_EQ(parts.picture.length, message.size() - 5);
    // A message cut inside the repeated block is not split.
    parts = WebSocketProtocol::splitVideo(message.data(), block.size() + 3, block);
    EXPECT_FALSE(parts.hasParameterSets);
}

TEST(WebSocketMessageAssembler, FragmentsJoinedAndOversizeDropped) {
    // A limit of 16 bytes: the 7-byte message below fits, and three fragments of 10 do not.
    WebSocketMessageAssembler assembler(16);
    const uint8_t whole[] = {1, 2, 3};
    ASSERT_EQ(assembler.add(whole, 3, true), WebSocketMessageAssembler::Result::Complete);
    // A message that arrives in one piece is handed out as a pointer into the caller's buffer, so
    // it is valid no longer than that buffer.
    EXPECT_EQ(assembler.message(), whole);  // not copied
    EXPECT_EQ(assembler.messageLength(), 3u);

    const uint8_t a[] = {'{', '"', 'a'};
    const uint8_t b[] = {'"', ':', '1', '}'};
    EXPECT_EQ(assembler.add(a, 3, false), WebSocketMessageAssembler::Result::Partial);
    ASSERT_EQ(assembler.add(b, 4, true), WebSocketMessageAssembler::Result::Complete);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(assembler.message()),
                          assembler.messageLength()),
              "{\"a\":1}");

    std::vector<uint8_t> big(10, 7);
    EXPECT_EQ(assembler.add(big.data(), 10, false), WebSocketMessageAssembler::Result::Partial);
    // 20 bytes already exceed the limit of 16, but the answer stays Partial. The drop is reported
    // with the final fragment, once per message.
    EXPECT_EQ(assembler.add(big.data(), 10, false), WebSocketMessageAssembler::Result::Partial);
    EXPECT_EQ(assembler.add(big.data(), 10, true), WebSocketMessageAssembler::Result::Dropped);
    // Counts the fragments of the dropped message in full, also those that came after the limit
    // was passed.
    EXPECT_EQ(assembler.droppedLength(), 30u);
    // The next message is whole again.
    EXPECT_EQ(assembler.add(a, 3, false), WebSocketMessageAssembler::Result::Partial);
    ASSERT_EQ(assembler.add(b, 4, true), WebSocketMessageAssembler::Result::Complete);
    // 3 + 4 bytes: nothing of the dropped message is left in front of the new one.
    EXPECT_EQ(assembler.messageLength(), 7u);
}

}  // namespace
