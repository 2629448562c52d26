#pragma once
// The client's side of the WebSocket opening handshake (RFC 6455): the
// upgrade request it sends, and the reading of the server's answer, which
// must be "101" with "Upgrade: websocket", "Connection: Upgrade" and the
// Sec-WebSocket-Accept that the request's key calls for, and no extension
// or subprotocol, since the request offers none. The answer's head
// is capped; bytes after it are frames. Also the masked frames a client
// sends. One thread at a time.
#include <cstddef>
#include <cstdint>
#include <string>

namespace kestrova {
namespace media {

class WebSocketHandshake {
public:
    static const size_t kMaxAnswerBytes = 16384;

    enum class Status { NeedMore, Accepted, Refused };

    // key: the request's Sec-WebSocket-Key (newKey()).
    explicit WebSocketHandshake(const std::string& key) : key_(key) {}

    // 16 random bytes in Base64.
    static std::string newKey();
    // What Sec-WebSocket-Accept must hold for key.
    static std::string acceptFor(const std::string& key);
    // The upgrade request for path on host, origin "http://" + origin, and
    // no subprotocol.
    static std::string request(const std::string& host, const std::string& origin,
                               const std::string& path, const std::string& key);
    // Appends to out one masked client frame (FIN set) of the given opcode
    // and payload, masked with the key's four bytes.
    static void appendFrame(std::string& out, int opcode, const void* payload, size_t length,
                            const uint8_t mask[4]);
    // appendFrame with a random mask.
    static void appendFrame(std::string& out, int opcode, const void* payload, size_t length);

    // The code a client answers a server's close with: the server's own when
    // a client may send it, else 1000 (1005, 1006 and 1015 only report, and
    // codes out of the defined ranges are not to be echoed).
    static int closeAnswerCode(int received);

    // Reads the server's answer from the piece; used: the bytes of the
    // piece that belong to it (the rest are frames). After Refused,
    // reason() tells why.
    Status read(const uint8_t* data, size_t length, size_t& used);
    const std::string& reason() const { return reason_; }

private:
    Status check(const std::string& head);

    std::string key_;
    std::string head_;
    std::string reason_;
    Status status_ = Status::NeedMore;
};

}  // namespace media
}  // namespace kestrova
