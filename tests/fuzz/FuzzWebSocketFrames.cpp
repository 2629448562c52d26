// The server's side of a WebSocket connection as the client reads it: the
// answer to the upgrade, then the frames, in pieces. The first byte picks
// the message limit (a power of two), the second the size of the pieces
// (0: all at once); the rest is the stream. Every event must stay within
// what was fed and the limit, and every byte must be used.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "impl/net/WebSocketFrameParser.h"
#include "impl/net/WebSocketHandshake.h"

using kestrova::media::WebSocketFrameParser;
using kestrova::media::WebSocketHandshake;

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (size < 2) return 0;
  size_t limit = size_t(1) << (data[0] % 24);
  size_t pieceSize = data[1];
  data += 2;
  size -= 2;

  // The answer to the upgrade, then what follows it as frames.
  WebSocketHandshake handshake("dGhlIHNhbXBsZSBub25jZQ==");
  size_t used = 0;
  size_t start = 0;
  if (handshake.read(data, size, used) == WebSocketHandshake::Status::Accepted) start = used;
  if (used > size) abort();

  WebSocketFrameParser parser(limit);
  size_t at = start;
  while (at < size) {
    size_t piece = pieceSize == 0 ? size - at : pieceSize;
    if (piece > size - at) piece = size - at;
    uint8_t const* begin = data + at;
    uint8_t const* cursor = begin;
    size_t left = piece;
    for (;;) {
      WebSocketFrameParser::Event event = parser.next(cursor, left);
      if (cursor < begin || cursor > begin + piece || left != piece - size_t(cursor - begin)) abort();
      if (event.kind == WebSocketFrameParser::Kind::NeedMore) break;
      if (event.kind == WebSocketFrameParser::Kind::Error) return 0;
      if (event.kind == WebSocketFrameParser::Kind::Message && event.length > limit) abort();
      if (event.kind != WebSocketFrameParser::Kind::Dropped && event.length > 0) {
        if (event.data == nullptr) abort();
        // Read it all: a span that points past its bytes shows here.
        volatile uint8_t sum = 0;
        for (uint64_t i = 0; i < event.length; ++i) sum = uint8_t(sum + event.data[i]);
        (void)sum;
      }
    }
    if (left != 0) abort();
    at += piece;
  }
  return 0;
}
