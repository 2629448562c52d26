#pragma once
// The platform's WebSocket stream protocol as plain functions over bytes and
// JSON values: the URL query that names a stream, the JSON commands the
// client sends, the answer to "init", event messages (times, metadata, end
// notices), the per-frame metadata table and the split of binary media
// messages. Nothing here touches a socket, a lock or the engine; the
// WebSocket producer calls these on its open thread (the command builders
// also on host threads).
#include <sys/time.h>

#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kestrova {
namespace media {

class WebSocketProtocol {
public:
    // A stream URL cut into what the connection and the commands need.
    struct StreamUrl {
        std::string protocol;
        std::string user;  // user part before "@", as written
        std::string host;
        int port = -1;      // -1: the URL gives none
        std::string path;   // path with query
        // Query pairs, first occurrence of a key wins; "cloud" with "true" or
        // "1" is not stored.
        std::map<std::string, std::string> params;
        bool cloud = false;  // "cloud" was "true" or "1": keep no base directory
        bool hasSpeed = false;
        float speed = 0.0f;  // the last "speed" value, when hasSpeed
    };

    // What "init" asks for, from the URL parameters and the producer's
    // settings.
    struct InitRequest {
        Json::Value command;
        // The stored-stream window the controller plays (seconds since the
        // epoch), set when the interval was widened to whole chunks.
        bool hasWindow = false;
        int64_t windowStart = 0;
        int64_t windowEnd = 0;
        // The widened interval as sent, when hasWindow.
        uint64_t sentStart = 0;
        uint64_t sentEnd = 0;
        // The base directory must be cleared: nothing can be stored.
        bool clearBaseDirectory = false;
    };

    enum class Codec { Unknown, Jpeg, H264, Hevc };

    // The answer to "init".
    struct InitAnswer {
        Codec codec = Codec::Unknown;
        // H.264/HEVC: decoded "vconf", leading start code included; usable
        // only when longer than 4 bytes.
        std::vector<uint8_t> vconf;
        bool vconfUsable = false;
        // Decoded "aconf" (H.264/HEVC answers only); empty when none.
        std::vector<uint8_t> aconf;
    };

    enum class Notice { None, EndOfStream, EndOfArchive, EndOfChunk };

    // An event message, read against the current frame time.
    struct Event {
        bool hasPts = false;
        struct timeval pts = {0, 0};  // the new frame time, when hasPts
        // Metadata elements in order: their time and compact JSON text.
        std::vector<std::pair<struct timeval, std::string>> metadata;
        Notice notice = Notice::None;
    };

    struct TimeLess {
        bool operator()(const struct timeval& a, const struct timeval& b) const {
            return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_usec < b.tv_usec;
        }
    };
    // Per-frame metadata waiting for its frame, by time: "[" and the elements
    // joined by ","; the closing "]" is added when a frame takes it.
    struct MetadataTable {
        std::map<struct timeval, std::string, TimeLess> entries;
        size_t bytes = 0;  // the lengths of the entries' texts
        size_t size() const { return entries.size(); }
        bool empty() const { return entries.empty(); }
    };
    // What the table holds at most: a server may send metadata for times
    // that never come, or none of the video that would take it.
    static constexpr size_t kMetadataEntriesLimit = 1024;
    static constexpr size_t kMetadataBytesLimit = 4u << 20;

    // A byte range of a message.
    struct Range {
        size_t offset = 0;
        size_t length = 0;
    };
    // The video frames of one binary video message: the HEVC parameter sets
    // (when a key frame carries them) and the picture.
    struct VideoParts {
        bool hasParameterSets = false;
        Range parameterSets;
        Range picture;
    };

    static const uint8_t kJsonStart = '{';
    static const uint8_t kVideoKind = 0;
    static const size_t kVideoHeader = 5;  // kind byte and four more

    // ---- URL --------------------------------------------------------------
    static StreamUrl parseUrl(const std::string& url);
    // The URL with its user part and any "ticket" value masked, for logs.
    static std::string maskUrl(const std::string& url);
    // The text with every "ticket" value masked ("\"ticket\":\"...\"" and
    // "ticket=..."), for logs of commands and URL pieces.
    static std::string maskTickets(const std::string& text);

    // ---- Commands ---------------------------------------------------------
    // "init". storeMode and baseDirectory are the producer's; speed its
    // current speed.
    static InitRequest buildInit(const std::map<std::string, std::string>& params,
                                 const std::string& baseDirectory, float speed);
    static Json::Value buildPlay();
    static Json::Value buildPause();
    // "set" with "ts": the target's fourteen UTC digits read as an integer.
    static Json::Value buildSetTimestamp(int64_t target);
    // "set" with "speed".
    static Json::Value buildSetSpeed(float speed);
    // One line of compact JSON, members in ascending order, ending in "\n".
    static std::string serialize(const Json::Value& command);
    // The integer that a time's fourteen "%Y%m%d%H%M%S" digits spell.
    static uint64_t timeDigits(int64_t seconds);

    // ---- Messages ---------------------------------------------------------
    static bool isText(const uint8_t* data, size_t length) {
        return length > 0 && data[0] == kJsonStart;
    }
    // Parses exactly length bytes; false with the reader's error list, or
    // the reason the reader threw (it throws on some texts). Never throws.
    static bool parseJson(const uint8_t* data, size_t length, Json::Value& out,
                          std::string& errors);
    // True when the message has a non-empty "error" (null, "", {} and []
    // are empty); text is the error as a text, or its compact JSON.
    static bool errorOf(const Json::Value& message, std::string& text);
    // A member read as a text: "" when absent or not a text.
    static std::string textMember(const Json::Value& message, const char* name);
    static InitAnswer parseAnswer(const Json::Value& message);
    // Reads "pts", "metadata" and "event"; a "pts" that does not parse keeps
    // the seconds of frameTime and takes the digits after "." as
    // microseconds.
    static Event parseEvent(const Json::Value& message, const struct timeval& frameTime);

    // ---- Metadata table ---------------------------------------------------
    // Files the element under its time; then, while the table holds more
    // than maxEntries entries or maxBytes bytes, the earliest entry goes.
    static void addMetadata(MetadataTable& table, const struct timeval& time,
                            const std::string& element,
                            size_t maxEntries = kMetadataEntriesLimit,
                            size_t maxBytes = kMetadataBytesLimit);
    // The metadata of a video frame at `time`: the first entry not earlier
    // than it, closed with "]"; that entry and all before it are removed
    // (the whole table when there is none). False: no metadata.
    static bool takeMetadata(MetadataTable& table, const struct timeval& time, std::string& text);

    // ---- Binary messages --------------------------------------------------
    // A video message (kind 0, at least kVideoHeader + 1 bytes): the picture
    // from offset 5, or, when the message repeats the HEVC parameter block
    // (start code included) and follows it with 00 00 00 01 and a unit, the
    // sets from offset 5 (without their leading start code) and the unit.
    static VideoParts splitVideo(const uint8_t* data, size_t length,
                                 const std::vector<uint8_t>& hevcBlock);

    // Base64 of "vconf"/"aconf": standard alphabet, trailing zero bytes
    // trimmed; empty when the text does not decode.
    static std::vector<uint8_t> decodeBase64(const std::string& text);
};

}  // namespace media
}  // namespace kestrova
