/*
 * Builds what a WebSocket client sends (key, upgrade request, masked frames) and judges the
 * server's answer to the upgrade. The answer may come in pieces: read() gathers them in head_
 * until the blank line that ends the head, then check() goes through the status line and headers
 * once. The verdict stays in status_, so later reads repeat it and use no bytes. The key in the
 * request must be the one the object was constructed with, because check() derives the expected
 * accept value from it.
 */
#include "impl/net/WebSocketHandshake.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cctype>
#include <cstring>
#include <random>

#include "transport/framework/Base64.h"

namespace kestrova {
namespace media {

namespace {

// Fixed by RFC 6455: both sides append it to the key before hashing, so any change here makes
// every server's accept value mismatch.
const char kAcceptGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// The encoder's array is owned here and freed once copied; a null result becomes an empty string.
std::string base64(const unsigned char* bytes, unsigned length) {
    char* encoded = base64Encode(reinterpret_cast<const char*>(bytes), length);
    std::string text = encoded != nullptr ? encoded : "";
    delete[] encoded;
    return text;
}

void randomBytes(unsigned char* bytes, size_t count) {
    if (RAND_bytes(bytes, static_cast<int>(count)) == 1) return;
    // Without OpenSSL's generator the key and masks need not be secret,
    // only varied.
    static thread_local std::mt19937 fallback{std::random_device{}()};
    for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<unsigned char>(fallback());
}

std::string lower(std::string text) {
    // The cast to unsigned char matters: std::tolower is undefined for negative values, which
    // bytes above 127 give where char is signed.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string trim(const std::string& text) {
    size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) return std::string();
    size_t end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

// Whether the comma-separated list holds the token (any case).
bool listHas(const std::string& list, const std::string& token) {
    size_t start = 0;
    // The token must be given in lower case, as only the list's items are lowered. For
    // "keep-alive, Upgrade" (19 characters) the first item ends at the comma at 10, and the second
    // runs from 11 to 19 and is trimmed to match "upgrade". Without a match start becomes 20, past
    // the size, which ends the loop.
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        if (lower(trim(list.substr(start, comma - start))) == token) return true;
        start = comma + 1;
    }
    return false;
}

}  // namespace

std::string WebSocketHandshake::newKey() {
    unsigned char bytes[16];
    randomBytes(bytes, sizeof bytes);
    return base64(bytes, sizeof bytes);
}

std::string WebSocketHandshake::acceptFor(const std::string& key) {
    std::string text = key + kAcceptGuid;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha1(), nullptr) != 1)
        return std::string();
    // SHA-1 gives 20 bytes, so the accept value is 28 Base64 characters.
    return base64(digest, length);
}

std::string WebSocketHandshake::request(const std::string& host, const std::string& origin,
                                        const std::string& path, const std::string& key) {
    return "GET " + path + " HTTP/1.1\r\n"
           "Pragma: no-cache\r\n"
           "Cache-Control: no-cache\r\n"
           "Host: " + host + "\r\n"
           "Origin: http://" + origin + "\r\n"
           "Upgrade: websocket\r\n"
           "Connection: Upgrade\r\n"
           "Sec-WebSocket-Key: " + key + "\r\n"
           "Sec-WebSocket-Version: 13\r\n"
           "\r\n";
}

void WebSocketHandshake::appendFrame(std::string& out, int opcode, const void* payload,
                                     size_t length, const uint8_t mask[4]) {
    out += static_cast<char>(0x80 | (opcode & 0x0F));
    // The length takes one of three forms, and the top bit of its first byte says that the frame
    // is masked. A payload of 300 bytes gives 0xFE, then 0x01 0x2C, high byte first.
    if (length < 126) {
        out += static_cast<char>(0x80 | length);
    } else if (length <= 0xFFFF) {
        out += static_cast<char>(0x80 | 126);
        out += static_cast<char>(length >> 8);
        out += static_cast<char>(length & 0xFF);
    } else {
        out += static_cast<char>(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8)
            out += static_cast<char>((static_cast<uint64_t>(length) >> shift) & 0xFF);
    }
    out.append(reinterpret_cast<const char*>(mask), 4);
    // out may already hold earlier frames, so masking counts from where this payload starts. It
    // works on the copy in out and leaves the caller's payload as it was.
    size_t start = out.size();
    out.append(static_cast<const char*>(payload), length);
    for (size_t i = 0; i < length; ++i) out[start + i] = static_cast<char>(out[start + i] ^ mask[i & 3]);
}

void WebSocketHandshake::appendFrame(std::string& out, int opcode, const void* payload,
                                     size_t length) {
    uint8_t mask[4];
    randomBytes(mask, sizeof mask);
    appendFrame(out, opcode, payload, length, mask);
}

int WebSocketHandshake::closeAnswerCode(int received) {
    // Codes an endpoint may send: the defined ones but those reserved for
    // reporting (1004-1006, 1015), and the registered and private ranges.
    bool sendable = (received >= 1000 && received <= 1003) ||
                    (received >= 1007 && received <= 1014) ||
                    (received >= 3000 && received <= 4999);
    // So 1001 comes back as 1001, while 1005 and 2500 both become 1000.
    return sendable ? received : 1000;
}

WebSocketHandshake::Status WebSocketHandshake::read(const uint8_t* data, size_t length,
                                                    size_t& used) {
    used = 0;
    if (status_ != Status::NeedMore) return status_;
    // The end of the head may straddle pieces: look from a little before
    // what is new.
    size_t before = head_.size();
    // Cannot wrap below zero: while the status is NeedMore, head_ is shorter than the cap.
    size_t room = kMaxAnswerBytes - before;
    size_t take = length < room ? length : room;
    head_.append(reinterpret_cast<const char*>(data), take);
    // At most three of the terminator's four bytes can have come earlier. If 100 bytes are held,
    // ending in "\r\n\r", the search starts at 97, a new "\n" completes the match, and used
    // becomes 101 - 100 = 1.
    size_t from = before >= 3 ? before - 3 : 0;
    size_t end = head_.find("\r\n\r\n", from);
    if (end == std::string::npos) {
        used = take;
        if (head_.size() < kMaxAnswerBytes) return Status::NeedMore;
        reason_ = "the server's answer to the upgrade is longer than " +
                  std::to_string(kMaxAnswerBytes) + " bytes";
        status_ = Status::Refused;
        return status_;
    }
    end += 4;
    used = end - before;
    // The piece was appended whole, so frame bytes behind the head are cut off before the check;
    // the caller still has them, past used.
    head_.resize(end);
    status_ = check(head_);
    head_.clear();
    head_.shrink_to_fit();
    return status_;
}

WebSocketHandshake::Status WebSocketHandshake::check(const std::string& head) {
    size_t lineEnd = head.find("\r\n");
    std::string statusLine = head.substr(0, lineEnd);
    // "HTTP/1.1 101 Switching Protocols": the status is the whole word
    // after the version ("1010" is not 101).
    size_t space = statusLine.find(' ');
    std::string code;
    if (space != std::string::npos) {
        size_t codeEnd = statusLine.find(' ', space + 1);
        // In "HTTP/1.1 101 Switching Protocols" the spaces are at 8 and 12, which gives the three
        // characters from 9. A status line with no reason phrase is read to its end.
        code = statusLine.substr(space + 1, codeEnd == std::string::npos ? std::string::npos
                                                                          : codeEnd - space - 1);
    }
    if (statusLine.compare(0, 5, "HTTP/") != 0 || code != "101") {
        reason_ = "the server refused the upgrade: " + statusLine;
        return Status::Refused;
    }
    bool upgrade = false;
    bool connection = false;
    std::string accept;
    bool hasAccept = false;
    size_t start = lineEnd + 2;
    while (start < head.size()) {
        size_t end = head.find("\r\n", start);
        // An empty line is the end of the headers.
        if (end == std::string::npos || end == start) break;
        std::string line = head.substr(start, end - start);
        start = end + 2;
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = lower(trim(line.substr(0, colon)));
        std::string value = trim(line.substr(colon + 1));
        if (name == "upgrade" && lower(value) == "websocket") upgrade = true;
        if (name == "connection" && listHas(value, "upgrade")) connection = true;
        if (name == "sec-websocket-accept") {
            // If the header is repeated, the last value counts, whereas upgrade and connection
            // stay set once seen.
            accept = value;
            hasAccept = true;
        }
        // The request asks for neither: the server may not choose one.
        if (name == "sec-websocket-extensions" && !value.empty()) {
            reason_ = "the server chose an extension the client did not ask for: " + value;
            return Status::Refused;
        }
        if (name == "sec-websocket-protocol" && !value.empty()) {
            reason_ = "the server chose a subprotocol the client did not ask for: " + value;
            return Status::Refused;
        }
    }
    if (!upgrade) {
        reason_ = "the server's answer lacks \"Upgrade: websocket\"";
        return Status::Refused;
    }
    if (!connection) {
        reason_ = "the server's answer lacks \"Connection: Upgrade\"";
        return Status::Refused;
    }
    // Compared exactly, unlike the header names and tokens above, because case is significant in
    // Base64.
    if (!hasAccept || accept != acceptFor(key_)) {
        reason_ = "the server's Sec-WebSocket-Accept does not match the key";
        return Status::Refused;
    }
    return Status::Accepted;
}

}  // namespace media
}  // namespace kestrova
