#pragma once
// Shared pieces of the session tests: a media session with one initiated
// subsession on a test loop, fed with RTP packets or by a payloader.

#include <sys/wait.h>

#include <memory>
#include <string>
#include <vector>

#include "transport/framework/Groupsock.h"
#include "transport/session/MediaSession.h"
#include "transport/session/MediaSubsession.h"
#include "transport/session/MediaSubsessionIterator.h"
#include "transport/rtp/RTPSource.h"
#include "transport/rtp/TransportTestSupport.h"

// "m=<medium> 0 RTP/AVP <pt>" with an rtpmap (when codec is given) and an fmtp.
inline std::string oneMediaSdp(std::string const& medium, int pt, std::string const& rtpmap,
                               std::string const& fmtp = "") {
  std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=test\r\nt=0 0\r\nm=" + medium + " 0 RTP/AVP " +
                    std::to_string(pt) + "\r\n";
  if (!rtpmap.empty()) sdp += "a=rtpmap:" + std::to_string(pt) + " " + rtpmap + "\r\n";
  if (!fmtp.empty()) sdp += "a=fmtp:" + std::to_string(pt) + " " + fmtp + "\r\n";
  return sdp + "a=control:track1\r\n";
}

// A session whose first subsession is initiated, with a collector on its source.
struct ReceivingSession {
  explicit ReceivingSession(std::string const& sdp, unsigned bufferSize = 1000000) {
    session = MediaSession::createNew(*loop.env, sdp.c_str());
    if (session == nullptr) return;
    MediaSubsessionIterator it(*session);
    subsession = it.next();
    if (subsession == nullptr || !subsession->initiate()) return;
    collector = std::make_unique<FrameCollector>(subsession->readSource(), bufferSize);
    collector->start();
  }
  ~ReceivingSession() {
    if (subsession != nullptr && subsession->readSource() != nullptr) subsession->readSource()->stopGettingFrames();
    Medium::close(session);
  }
  bool ready() const { return collector != nullptr; }
  uint16_t port() const { return subsession->clientPortNum(); }
  void send(std::vector<uint8_t> const& packet) { peer.sendTo(port(), packet); }
  // Runs the loop until the child has exited and then until the packets
  // it sent have all been read.
  void runUntilExited(pid_t child) {
    int status = 0;
    loop.runUntil([&] { return waitpid(child, &status, WNOHANG) == child; }, 60000);
    drain();
  }
  // Runs the loop until all that was sent has been read and handed on.
  void drain() {
    loop.runUntilDrained({subsession->rtpSocket()->socketNum()}, [this] { return collector->frames.size(); });
  }
  std::vector<std::vector<uint8_t>> frames() const {
    std::vector<std::vector<uint8_t>> out;
    for (auto const& f : collector->frames) out.push_back(f.data);
    return out;
  }

  TestLoop loop;
  UdpPeer peer;
  MediaSession* session = nullptr;
  MediaSubsession* subsession = nullptr;
  std::unique_ptr<FrameCollector> collector;
};
