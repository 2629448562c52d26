#pragma once
// Pushes a media stream to a receiving server over one TCP connection: an
// "XRECORD <url> RTSP/1.0" request opens the push, then every block goes out
// as a short text header (its length and content headers) and its bytes.
// One thread uses a sender at a time (the publisher's run thread); only
// interrupt() may come from another thread.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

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

    // Shuts the connection down, so that a send or handshake read blocked in
    // it ends at once (and fails); a handshake it ends, or that starts after
    // it, fails as stopped by the host. Any thread; the socket stays open
    // until the owning thread closes it.
    void interrupt();

    bool connected() const { return socket_ >= 0; }
    const std::string& cameraId() const { return cameraId_; }

    // The handshake request for a URL.
    static std::string handshakeRequest(const std::string& url);

    // The receiver's status line, "<version> <three-digit code> <text>" (the
    // text may be empty), its line end already removed. False when the line
    // has not that form.
    struct StatusLine {
        std::string version;
        int code = 0;
        std::string text;
    };
    static bool parseStatusLine(std::string_view line, StatusLine* status);
    // The text header of a block of `length` bytes.
    static std::string blockHeader(int length, const Headers* headers);

private:
    void closeSocket();

    std::atomic<int> socket_{-1};
    std::atomic<bool> interrupted_{false};
    std::mutex socketMutex_;  // between closing the socket and interrupt()
    std::string cameraId_;
};

}  // namespace client
}  // namespace kestrova
