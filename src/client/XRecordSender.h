#pragma once
// Pushes a media stream to a receiving server over one TCP connection: an
// "XRECORD <url> RTSP/1.0" request opens the push, then every block goes out
// as a short text header (its length and content headers) and its bytes.
// No lock: one thread uses a sender at a time (the publisher's run thread).

#include <cstdint>
#include <map>
#include <string>

#include "impl/OperationResult.h"

namespace kestrova {
namespace client {

using media::OperationResult;

class XRecordSender {
public:
    typedef std::map<std::string, std::string> Headers;

    XRecordSender();
    ~XRecordSender();
    XRecordSender(const XRecordSender&) = delete;
    XRecordSender& operator=(const XRecordSender&) = delete;

    // Connects to the receiver and performs the handshake; an earlier
    // connection is closed first. Code 0 when the push is open.
    void connect(OperationResult& result, const std::string& url);
    // Sends one block: Content-Length, the headers in ascending key order,
    // an empty line, then the data. A failure closes the connection.
    void sendBlock(OperationResult& result, const uint8_t* data, int length, const Headers* headers);
    // Asks the client session for the camera's media URL and connects to it.
    void connectToCamera(OperationResult& result, const std::string& cameraId);

    bool connected() const { return socket_ >= 0; }
    const std::string& cameraId() const { return cameraId_; }

    // The handshake request for a URL, and the URL as it may be logged
    // (user information and query values masked).
    static std::string handshakeRequest(const std::string& url);
    static std::string maskedUrl(const std::string& url);
    // The text header of a block of `length` bytes.
    static std::string blockHeader(int length, const Headers* headers);

private:
    void closeSocket();

    int socket_ = -1;
    std::string cameraId_;
};

}  // namespace client
}  // namespace kestrova
