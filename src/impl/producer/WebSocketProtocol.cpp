/*
 * Turns stream URLs, JSON messages and binary video messages into plain structs, and builds the
 * JSON commands that go the other way. The query pairs collected by parseUrl have the form
 * buildInit reads, and serialize makes a finished command into a line to send. Incoming text goes
 * through parseJson first; errorOf, parseAnswer and parseEvent then read the resulting value.
 * Metadata elements found by parseEvent fit addMetadata, and takeMetadata hands them out by frame
 * time from a table the caller owns. Between calls the code itself keeps nothing but parseJson's
 * reader, one per thread.
 */
#include "impl/producer/WebSocketProtocol.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <system_error>
#include <utility>

#include "impl/frame/VideoCodec.h"
#include "impl/net/NetUtils.h"
#include "impl/net/UrlParts.h"
#include "transport/framework/Base64.h"
#include "transport/rtsp/RTSPClientText.h"

namespace kestrova {
namespace media {

namespace {

const int64_t kChunkSeconds = 30;
const char kMasked[] = "****";

// Numbers and booleans are never empty, so errorOf reports an "error" of 0 or false as an error.
bool isEmptyValue(const Json::Value& value) {
    if (value.isNull()) return true;
    if (value.isString()) return value.asString().empty();
    if (value.isArray() || value.isObject()) return value.size() == 0;
    return false;
}

// Decimal digits at the start of the text, as far as they go; 0 without any.
uint64_t leadingInteger(const std::string& text) {
    uint64_t value = 0;
    const char* end = text.data() + text.size();
    // from_chars leaves value untouched when there is no digit or the number overflows 64 bits, so
    // both cases give 0.
    std::from_chars(text.data(), end, value);
    return value;
}

// Drops the microseconds, since windows and chunks are counted in whole seconds. On failure
// seconds keeps its old value.
bool parseTime(const std::string& text, int64_t& seconds) {
    Timestamp parsed;
    if (parseTimestamp(text.c_str(), &parsed) != 0) return false;
    seconds = parsed.seconds;
    return true;
}

// The float as a JSON number with the digits the float holds: 0.1f is sent
// as 0.1, not as the double nearest to the float.
double shortestDouble(float value) {
    char text[32];
    // Without a precision to_chars writes the shortest text that reads back as the same float. One
    // byte of the buffer is held back for the terminator strtod needs. A plain cast of 0.1f would
    // give 0.10000000149011612.
    std::to_chars_result r = std::to_chars(text, text + sizeof text - 1, value);
    if (r.ec != std::errc()) return static_cast<double>(value);
    *r.ptr = '\0';
    return strtod(text, nullptr);
}

// significantDigits 0: the writer's own (17, every double read back exact).
std::string compact(const Json::Value& value, int significantDigits = 0) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    if (significantDigits > 0) builder["precision"] = significantDigits;
    return Json::writeString(builder, value);
}

// Commands carry speeds made from floats: 15 digits show 0.1 as 0.1.
const int kCommandDigits = 15;

// Masks what follows each `key` up to a character of `stops`.
std::string maskAfter(const std::string& text, const std::string& key, const char* stops) {
    // The key is kept and its value replaced: "ticket=ab&x=1" with "&" among the stops becomes
    // "ticket=****&x=1". The key must not be empty, because the search moves forward by at least
    // its length on each pass.
    std::string out;
    size_t i = 0;
    for (;;) {
        size_t at = text.find(key, i);
        if (at == std::string::npos) break;
        size_t start = at + key.size();
        size_t end = text.find_first_of(stops, start);
        if (end == std::string::npos) end = text.size();
        out.append(text, i, start - i);
        // An empty value gets no mask, so a log still shows that nothing was given.
        if (end > start) out.append(kMasked);
        i = end;
    }
    out.append(text, i, std::string::npos);
    return out;
}

}  // namespace

// ---- URL ------------------------------------------------------------------

WebSocketProtocol::StreamUrl WebSocketProtocol::parseUrl(const std::string& url) {
    StreamUrl result;
    UrlParts split = UrlParts::split(url);
    result.protocol = std::move(split.protocol);
    result.user = std::move(split.user);
    result.host = std::move(split.host);
    result.port = split.port;
    result.path = std::move(split.path);

    std::vector<std::string> parts;
    tokenize(result.path, "?", parts);
    // Without exactly one path part and one query part there are no parameters to read, and the
    // fields set so far are the whole result.
    if (parts.size() != 2) return result;
    std::vector<std::string> pairs;
    tokenize(parts[1], "&", pairs);
    for (const std::string& pair : pairs) {
        std::vector<std::string> tokens;
        tokenize(pair, "=", tokens);
        if (tokens.empty()) continue;
        const std::string& key = tokens[0];
        std::string value = tokens.size() > 1 ? tokens[1] : std::string();
        // Any other value, such as "cloud=false", falls through and is stored like an ordinary
        // parameter.
        if (key == "cloud" && (value == "true" || value == "1")) {
            result.cloud = true;
            continue;
        }
        if (key == "speed" && !value.empty()) {
            // strtof stops at the first character that is not part of a
            // number; a value without any keeps the speed as it was.
            char* end = nullptr;
            float speed = strtof(value.c_str(), &end);
            if (end != value.c_str()) {
                result.hasSpeed = true;
                result.speed = speed;
            }
        }
        // emplace keeps the first value of a repeated key, while result.speed follows the last
        // readable one: "speed=2&speed=4" stores "2" in params and 4 in speed.
        result.params.emplace(key, value);
    }
    return result;
}

// Two passes, because a ticket ends differently in each form: at the closing quote in JSON, at
// "&", a quote, a space or a line end in a URL.
std::string WebSocketProtocol::maskTickets(const std::string& text) {
    std::string out = maskAfter(text, "\"ticket\":\"", "\"");
    return maskAfter(out, "ticket=", "&\" \r\n");
}

std::string WebSocketProtocol::maskUrl(const std::string& url) {
    std::string out = RTSPClientText::mask(url);
    // A user name without a password is masked as well: it names an account.
    size_t scheme = out.find("://");
    if (scheme != std::string::npos) {
        size_t start = scheme + 3;
        size_t end = out.find_first_of("/?", start);
        if (end == std::string::npos) end = out.size();
        // Looking backwards from the end of the authority finds its last "@" and ignores one in
        // the path or query. The test against start below rejects a match before the host part.
        size_t at = out.rfind('@', end);
        if (at != std::string::npos && at >= start && out.compare(start, at - start, kMasked) != 0 &&
            out.find(':', start) > at) {
            out.replace(start, at - start, kMasked);
        }
    }
    return maskTickets(out);
}

// ---- Commands -------------------------------------------------------------

uint64_t WebSocketProtocol::timeDigits(int64_t seconds) {
    // Reading the formatted digits as one number makes second 0 into 19700101000000. Such values
    // order like times but cannot be subtracted, so chunk arithmetic must be done on seconds
    // before this call.
    return leadingInteger(formatTimestamp(seconds));
}

// Builds one of three requests: without both times, no interval at all; with a base directory and
// readable times, the interval widened to whole chunks; otherwise the interval with the digits as
// the URL gave them. The last two alone can carry a speed.
WebSocketProtocol::InitRequest WebSocketProtocol::buildInit(
    const std::map<std::string, std::string>& params, const std::string& baseDirectory,
    float speed) {
    auto valueOf = [&params](const char* key) {
        auto it = params.find(key);
        return it != params.end() ? it->second : std::string();
    };
    InitRequest request;
    Json::Value& command = request.command;
    command["cmd"] = "init";
    command["objid"] = valueOf("objid");
    command["streamid"] = valueOf("streamnum");
    command["ticket"] = valueOf("ticket");
    Json::Value& options = command["params"];
    options["raw"] = true;
    // The presence of the key decides, whatever its value: "audio=0" asks for audio too.
    options["audio"] = params.count("audio") != 0;

    const std::string startText = valueOf("startTime");
    const std::string endText = valueOf("endTime");
    // One missing time is treated like two. The early return also skips the speed options below.
    if (startText.empty() || endText.empty()) {
        request.clearBaseDirectory = true;
        return request;
    }
    int64_t start = 0;
    int64_t end = 0;
    bool widened = false;
    if (!baseDirectory.empty() && parseTime(startText, start) && parseTime(endText, end)) {
        request.hasWindow = true;
        // The window keeps the times that were asked for, while the command carries the wider
        // interval, so the two may differ by up to 29 seconds at each end.
        request.windowStart = start;
        request.windowEnd = end;
        // Rounds down to a multiple of 30, and the doubled remainder keeps that true for times
        // before 1970: 95 gives 90, and -5 has remainder 25 and gives -30.
        int64_t chunkStart = start - ((start % kChunkSeconds) + kChunkSeconds) % kChunkSeconds;
        int64_t over = ((end % kChunkSeconds) + kChunkSeconds) % kChunkSeconds;
        // Rounds the end up, leaving a time already on a boundary alone: 125 has 5 over and
        // becomes 150, 120 stays 120.
        int64_t chunkEnd = over == 0 ? end : end + (kChunkSeconds - over);
        request.sentStart = timeDigits(chunkStart);
        request.sentEnd = timeDigits(chunkEnd);
        options["startTime"] = Json::UInt64(request.sentStart);
        options["endTime"] = Json::UInt64(request.sentEnd);
        widened = true;
    } else {
        options["startTime"] = Json::UInt64(leadingInteger(startText));
        options["endTime"] = Json::UInt64(leadingInteger(endText));
        request.clearBaseDirectory = true;
    }
    // A widened request says "fast" without a number, so the exact speed is not part of it; the
    // other form sends the number itself. At normal speed neither member is present.
    if (speed != 1.0f) {
        if (widened) {
            options["fast"] = true;
        } else {
            options["speed"] = shortestDouble(speed);
        }
    }
    return request;
}

Json::Value WebSocketProtocol::buildPlay() {
    Json::Value command;
    command["cmd"] = "play";
    return command;
}

Json::Value WebSocketProtocol::buildPause() {
    Json::Value command;
    command["cmd"] = "pause";
    return command;
}

Json::Value WebSocketProtocol::buildSetTimestamp(int64_t target) {
    Json::Value command;
    command["cmd"] = "set";
    command["params"]["ts"] = Json::UInt64(timeDigits(target));
    return command;
}

Json::Value WebSocketProtocol::buildSetSpeed(float speed) {
    Json::Value command;
    command["cmd"] = "set";
    command["params"]["speed"] = shortestDouble(speed);
    return command;
}

std::string WebSocketProtocol::serialize(const Json::Value& command) {
    // The precision applies to floating-point members; integers such as "ts" are written in full.
    return compact(command, kCommandDigits) + "\n";
}

// ---- Messages -------------------------------------------------------------

bool WebSocketProtocol::parseJson(const uint8_t* data, size_t length, Json::Value& out,
                                  std::string& errors) {
    // Building a reader costs several times what parsing a short message
    // does, and every video frame comes with one; a reader is reused for
    // one parse after another (each starts afresh), on its own thread only.
    thread_local std::unique_ptr<Json::CharReader> reader;
    if (!reader) {
        Json::CharReaderBuilder builder;
        builder["collectComments"] = false;
        reader.reset(builder.newCharReader());
    }
    const char* begin = reinterpret_cast<const char*>(data);
    errors.clear();
    // Clearing both outputs first keeps a caller that reuses its variables from seeing an earlier
    // message's values or errors.
    out = Json::Value();
    try {
        return reader->parse(begin, begin + length, &out, &errors);
    } catch (const std::exception& e) {
        // The reader throws instead of failing on some texts (nesting past
        // its depth limit, no memory for a value): a text from a server must
        // not end the process. The reader is made anew, in case the throw
        // left it half-way.
        reader.reset();
        // A throw may leave a partly built value behind, so out is emptied again to match the
        // false result.
        out = Json::Value();
        errors = e.what();
        return false;
    }
}

bool WebSocketProtocol::errorOf(const Json::Value& message, std::string& text) {
    // JsonCpp throws when a member is looked up by name in an array, number or string, so the type
    // has to be checked first. An absent member reads as null, which counts as no error.
    if (!message.isObject()) return false;
    const Json::Value& error = message["error"];
    if (isEmptyValue(error)) return false;
    text = error.isString() ? error.asString() : compact(error);
    return true;
}

std::string WebSocketProtocol::textMember(const Json::Value& message, const char* name) {
    if (!message.isObject()) return std::string();
    const Json::Value& value = message[name];
    return value.isString() ? value.asString() : std::string();
}

std::vector<uint8_t> WebSocketProtocol::decodeBase64(const std::string& text) {
    std::vector<uint8_t> bytes;
    unsigned size = 0;
    unsigned char* decoded =
        base64Decode(text.c_str(), static_cast<unsigned>(text.size()), size, true);
    // The bytes are copied out before the array is released. A null result skips the copy, and
    // delete[] on null does nothing.
    if (decoded != nullptr) bytes.assign(decoded, decoded + size);
    delete[] decoded;
    return bytes;
}

// An unknown mime type returns with codec Unknown and no configuration read. JPEG must match
// exactly; the other two are searched for within the text, so "video/mp4; codecs=x" still counts
// as H264.
WebSocketProtocol::InitAnswer WebSocketProtocol::parseAnswer(const Json::Value& message) {
    InitAnswer answer;
    const std::string mime = textMember(message, "mime");
    if (mime == "video/x-jpeg") {
        answer.codec = Codec::Jpeg;
        return answer;
    }
    if (mime.find("video/mp4") != std::string::npos) {
        answer.codec = Codec::H264;
    } else if (mime.find("video/x-hevc") != std::string::npos) {
        answer.codec = Codec::Hevc;
    } else {
        return answer;
    }
    const std::string vconf = textMember(message, "vconf");
    if (!vconf.empty()) answer.vconf = decodeBase64(vconf);
    // Four bytes are just the start code with no parameter set behind it.
    answer.vconfUsable = answer.vconf.size() > 4;
    const std::string aconf = textMember(message, "aconf");
    if (!aconf.empty()) answer.aconf = decodeBase64(aconf);
    return answer;
}

WebSocketProtocol::Event WebSocketProtocol::parseEvent(const Json::Value& message,
                                                       const struct timeval& frameTime) {
    Event event;
    if (!message.isObject()) return event;
    const Json::Value& pts = message["pts"];
    if (pts.isString()) {
        Timestamp parsed;
        // Preset before the call, whose result is ignored on purpose: a text that gives no full
        // time still yields a pts based on the current frame's second.
        parsed.seconds = frameTime.tv_sec;
        parseTimestamp(pts.asCString(), &parsed);
        event.hasPts = true;
        event.pts.tv_sec = static_cast<time_t>(parsed.seconds);
        event.pts.tv_usec = static_cast<suseconds_t>(parsed.microseconds);
    }

    const Json::Value& metadata = message["metadata"];
    // A single object is handled like an array of one. The pointers refer into message, which
    // outlives this list, so no element is copied.
    std::vector<const Json::Value*> elements;
    if (metadata.isArray()) {
        for (const Json::Value& element : metadata) elements.push_back(&element);
    } else if (metadata.isObject()) {
        elements.push_back(&metadata);
    }
    for (const Json::Value* element : elements) {
        if (!element->isObject()) continue;
        const Json::Value& elementPts = (*element)["pts"];
        const Json::Value& list = (*element)["list"];
        // An element needs its own time as a string and a non-empty "list" object; others are
        // skipped without failing the event.
        if (!elementPts.isString() || !list.isObject() || list.size() == 0) continue;
        Timestamp parsed;
        // An element whose time cannot be read has no frame to wait for.
        if (parseTimestamp(elementPts.asCString(), &parsed) != 0) continue;
        struct timeval time;
        time.tv_sec = static_cast<time_t>(parsed.seconds);
        time.tv_usec = static_cast<suseconds_t>(parsed.microseconds);
        event.metadata.emplace_back(time, compact(*element));
    }

    const std::string notice = textMember(message, "event");
    if (notice == "EOS") {
        event.notice = Notice::EndOfStream;
    } else if (notice == "EOA") {
        event.notice = Notice::EndOfArchive;
    } else if (notice == "EOC") {
        event.notice = Notice::EndOfChunk;
    }
    return event;
}

// ---- Metadata table -------------------------------------------------------

void WebSocketProtocol::addMetadata(MetadataTable& table, const struct timeval& time,
                                    const std::string& element, size_t maxEntries,
                                    size_t maxBytes) {
    auto it = table.entries.find(time);
    if (it == table.entries.end()) {
        // Both branches add one character, "[" or ",", plus the element, so bytes stays equal to
        // the summed text lengths: {a} and then {b} at one time make "[{a},{b}", 4 + 4 = 8 bytes.
        table.entries.emplace(time, "[" + element);
        table.bytes += 1 + element.size();
    } else {
        it->second += ",";
        it->second += element;
        table.bytes += 1 + element.size();
    }
    // The entry just written can be dropped as well, when it is the earliest or is larger than
    // maxBytes by itself.
    while (!table.entries.empty() &&
           (table.entries.size() > maxEntries || table.bytes > maxBytes)) {
        table.bytes -= table.entries.begin()->second.size();
        table.entries.erase(table.entries.begin());
    }
}

bool WebSocketProtocol::takeMetadata(MetadataTable& table, const struct timeval& time,
                                     std::string& text) {
    auto entry = table.entries.lower_bound(time);
    // All entries are older than this frame, so later frames could not use them either.
    if (entry == table.entries.end()) {
        table.entries.clear();
        table.bytes = 0;
        return false;
    }
    text = entry->second + "]";
    // The lengths must be subtracted while the entries still exist. With entries at 10, 20 and 30,
    // a frame at 15 takes 20, drops 10 along with it and leaves 30. This relies on frames arriving
    // in ascending time.
    for (auto it = table.entries.begin(); it != std::next(entry); ++it)
        table.bytes -= it->second.size();
    table.entries.erase(table.entries.begin(), std::next(entry));
    return true;
}

// ---- Binary messages ------------------------------------------------------

WebSocketProtocol::VideoParts WebSocketProtocol::splitVideo(const uint8_t* data, size_t length,
                                                            const std::vector<uint8_t>& hevcBlock) {
    VideoParts parts;
    if (length < kVideoHeader) return parts;
    parts.picture = {kVideoHeader, length - kVideoHeader};
    if (length <= kVideoHeader) return parts;
    const size_t n = hevcBlock.size();
    // Type 32 is the HEVC video parameter set. A message starting with another unit is returned
    // whole as the picture.
    bool vps = VideoCodec::hevcType(data[kVideoHeader]) == 32;
    // The block is the sets behind their leading start code; the message
    // holds it from offset 1, then 00 00 00 01 and the picture's unit.
    if (!vps || length - kVideoHeader <= n || length < n + 9) return parts;
    // The block's own start code is skipped, as it would lie at offsets 1 to 4, inside the header.
    // A block that differs leaves the message unsplit.
    if (n > 4 && memcmp(data + kVideoHeader, hevcBlock.data() + 4, n - 4) != 0) return parts;
    if (!VideoCodec::startCode4At(data + n + 1)) return parts;
    if (n > 4) {
        parts.hasParameterSets = true;
        parts.parameterSets = {kVideoHeader, n - 4};
    }
    // With n = 50 and length 1000 the sets are bytes 5 to 50, the start code 51 to 54, and the
    // picture starts at 55 with 945 bytes.
    parts.picture = {n + 5, length - n - 5};
    return parts;
}

}  // namespace media
}  // namespace kestrova
