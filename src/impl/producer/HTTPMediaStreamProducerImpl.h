#pragma once
// The producer of "http://" motion-JPEG streams: a camera or server that
// answers one GET with a multipart sequence of JPEG pictures. There is no
// event loop: open only reports OPENING and OPENED, and play runs the whole
// HTTP exchange and the receive loop on the thread that calls it until the
// stream ends, fails or is stopped. Each picture gets a JPEG comment with
// the in-band time header (receive time) and goes to a VideoFrameConsumer
// through the playback controller.
//
// Threads: built on the host thread that opens the player; open and play on
// the player's open thread (play from the host's OPENED callback) or a
// resume thread, one at a time (a play while another runs returns at once);
// stop and close from any thread (they set the stop flag and shut the
// connection, or the connect in progress, down, which ends a blocked read or
// connect at once); the
// destructor on the open thread after open and every play have returned.

#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "impl/producer/MediaStreamProducerImpl.h"

namespace kestrova {
namespace media {

class VideoFrameConsumer;

class HTTPMediaStreamProducerImpl : public MediaStreamProducerImpl {
public:
    static const int kDefaultPort = 80;
    // Room for the comment segment that carries the time header.
    static const size_t kMaxCommentBytes = 75;
    // A whole part (its header lines and its picture), and the status line,
    // must arrive within this: a camera that sends without making progress
    // (header lines for ever, a byte now and then) is reported.
    static constexpr int kPartTimeoutSeconds = 20;

    HTTPMediaStreamProducerImpl(MediaStreamHandler* handler, const std::string& url, int cacheBytes,
                                int reserved);
    ~HTTPMediaStreamProducerImpl() override;

    void open() override;
    void play() override;
    bool playRunsStream() const override { return true; }
    bool sessionCreated() const override { return controller_ != nullptr; }
    void pause() override {}
    void stop() override;
    void close() override;
    void setDirection(int) override {}
    void setStepMode(bool) override {}
    void setPlaybackSpeed(float) override {}
    void setJitterBufferLen(unsigned) override {}
    void jumpToTimestamp(time_t, bool) override {}
    // Straight to the handler, past the controller's state machine; a
    // repeated PLAY_FROM_SERVER is dropped.
    void notifyState(int state, int resultCode) override;
    // For tests: this producer's part time-out (before play).
    void setPartTimeout(std::chrono::milliseconds timeout) { partTimeout_ = timeout; }

    // The GET request for a URL's parts: "Host:" without port, and the
    // user part ("name:password") as Basic authorisation when there is one.
    static std::string buildRequest(const std::string& host, const std::string& path,
                                    const std::string& user);
    // Puts "KSTime: <s>.<us>;Size: <n>;ObjsSize: 0" as a comment segment in
    // front of the picture's last end-of-image marker (bytes after it are
    // dropped; without one, marker and comment are appended). n is the
    // picture's size up to its end-of-image marker.
    static void insertTimeComment(std::vector<uint8_t>& picture, const struct timeval& time);

private:
    // The receive loop on a connected socket whose answer was accepted.
    void receive(class MjpegPartReader& reader);
    // The HTTP exchange and receive loop of the one running play.
    void exchange();
    bool publishSocket(int fd);
    void withdrawSocket();
    void closeSocket(int fd);

    std::atomic<int> lastState_{-1};
    // Set by stop and close: the running exchange ends, no later play
    // starts one.
    std::atomic<bool> stopRequested_{false};
    // A play is running its exchange; further plays return at once.
    std::atomic<bool> playing_{false};
    // The connection of the running play, shut down by close().
    std::mutex socketMutex_;
    int socket_ = -1;
    VideoFrameConsumer* consumer_ = nullptr;
    std::chrono::milliseconds partTimeout_{std::chrono::seconds(kPartTimeoutSeconds)};
};

}  // namespace media
}  // namespace kestrova
