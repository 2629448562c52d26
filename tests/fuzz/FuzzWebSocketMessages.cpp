// The WebSocket stream protocol's readers: a text message as JSON through
// the error, answer and event readers and the metadata table; a binary
// message through the video split (with or without the HEVC parameter
// block that a key frame may repeat); and the whole input as a stream URL,
// its query and "vconf" text.

#include <sys/time.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "impl/producer/WebSocketProtocol.h"

using kestrova::media::WebSocketProtocol;

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  std::string text(reinterpret_cast<char const*>(data), size);
  WebSocketProtocol::StreamUrl url = WebSocketProtocol::parseUrl(text);
  (void)WebSocketProtocol::maskUrl(text);
  (void)WebSocketProtocol::maskTickets(text);
  (void)WebSocketProtocol::decodeBase64(text);
  (void)WebSocketProtocol::buildInit(url.params, "/tmp/base", url.hasSpeed ? url.speed : 1.0f);

  if (WebSocketProtocol::isText(data, size)) {
    Json::Value message;
    std::string errors;
    if (!WebSocketProtocol::parseJson(data, size, message, errors)) return 0;
    std::string error;
    (void)WebSocketProtocol::errorOf(message, error);
    (void)WebSocketProtocol::textMember(message, "codec");
    (void)WebSocketProtocol::parseAnswer(message);
    struct timeval now = {1700000000, 500000};
    WebSocketProtocol::Event event = WebSocketProtocol::parseEvent(message, now);
    WebSocketProtocol::MetadataTable table;
    for (auto const& element : event.metadata) WebSocketProtocol::addMetadata(table, element.first, element.second);
    std::string taken;
    (void)WebSocketProtocol::takeMetadata(table, event.hasPts ? event.pts : now, taken);
    return 0;
  }
  if (size < WebSocketProtocol::kVideoHeader) return 0;
  // Bits the split does not read (the kind's lowest, then the header bytes
  // after it) say whether a parameter block is expected and how long it is.
  // It is taken from the message from offset 5, so that the split can find
  // it, with its last byte changed when the second header byte is odd.
  std::vector<uint8_t> block;
  if (data[0] & 1) {
    size_t length = std::min<size_t>(data[1], size - WebSocketProtocol::kVideoHeader);
    block = {0, 0, 0, 1};
    block.insert(block.end(), data + WebSocketProtocol::kVideoHeader, data + WebSocketProtocol::kVideoHeader + length);
    if (data[2] & 1) block.back() ^= 1;
  }
  WebSocketProtocol::VideoParts parts = WebSocketProtocol::splitVideo(data, size, block);
  auto inside = [size](WebSocketProtocol::Range const& r) { return r.offset <= size && r.length <= size - r.offset; };
  if (!inside(parts.picture) || (parts.hasParameterSets && !inside(parts.parameterSets))) __builtin_trap();
  return 0;
}
