#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <cstring>
#include <string>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "transport/framework/Groupsock.h"
#include "transport/framework/MediaTables.h"
#include "transport/rtp/MultiFramedRTPSource.h"
#include "transport/rtp/SocketDescriptor.h"
#include "transport/rtp/StreamSocketIO.h"
#include "transport/rtp/TransportTestSupport.h"

namespace {

class PlainSource : public MultiFramedRTPSource {
public:
  explicit PlainSource(UsageEnvironment& env, Groupsock* gs = nullptr)
      : MultiFramedRTPSource(env, gs, 96, 90000) {}
};

void writeAllBytes(int fd, std::vector<uint8_t> const& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    ASSERT_GT(n, 0);
    done += size_t(n);
  }
}

std::vector<uint8_t> frame(uint8_t channel, std::vector<uint8_t> const& body) {
  std::vector<uint8_t> f = {'$', channel, uint8_t(body.size() >> 8), uint8_t(body.size())};
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

class RTPInterfaceTest : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
  void TearDown() override {
    for (auto* s : sources) Medium::close(s);
    close(fds[0]);
    if (fds[1] >= 0) close(fds[1]);
  }
  PlainSource* addSource(unsigned char channel, unsigned bufferSize = 20000) {
    PlainSource* source = new PlainSource(*loop.env);
    source->setStreamSocket(fds[0], channel);
    sources.push_back(source);
    collectors.push_back(std::make_unique<FrameCollector>(source, bufferSize));
    collectors.back()->start();
    return source;
  }
  bool waitFrames(FrameCollector& c, size_t n) {
    return loop.runUntil([&] { return c.frames.size() >= n; });
  }

  TestLoop loop;
  int fds[2] = {-1, -1};
  std::vector<PlainSource*> sources;
  std::vector<std::unique_ptr<FrameCollector>> collectors;
};

TEST_F(RTPInterfaceTest, SendPacketFramesItOnTheChannel) {
  PlainSource* source = addSource(2);
  std::vector<uint8_t> packet(300);
  for (size_t i = 0; i < packet.size(); ++i) packet[i] = uint8_t(i);
  source->rtpInterface().sendPacket(packet.data(), unsigned(packet.size()));
  std::vector<uint8_t> got(304);
  ASSERT_TRUE(StreamSocketIO::readExactly(fds[1], got.data(), 304, 1000000));
  EXPECT_EQ(got[0], 0x24);
  EXPECT_EQ(got[1], 0x02);
  EXPECT_EQ(got[2], 0x01);
  EXPECT_EQ(got[3], 0x2C);
  EXPECT_TRUE(std::equal(packet.begin(), packet.end(), got.begin() + 4));
}

TEST_F(RTPInterfaceTest, BytesBeforeTheFrameAreDiscarded) {
  addSource(0);
  std::string answer = "RTSP/1.0 200 OK\r\nCSeq: 5\r\n\r\n";
  std::vector<uint8_t> bytes(answer.begin(), answer.end());
  auto f = frame(0, makeRTPPacket(1, 0, 7, {0xAB, 0xCD}));
  bytes.insert(bytes.end(), f.begin(), f.end());
  writeAllBytes(fds[1], bytes);
  ASSERT_TRUE(waitFrames(*collectors[0], 1));
  EXPECT_EQ(collectors[0]->frames[0].data, (std::vector<uint8_t>{0xAB, 0xCD}));
}

void setFlag(void* flag) { *static_cast<bool*>(flag) = true; }

// A loop held by a read that waits for the rest of a frame is held until
// the 16 s time-out of the connection's reads; one that goes on runs its
// next task at once. The bound lies between, generous for a busy machine.
constexpr auto kLoopNotHeld = std::chrono::seconds(10);
static_assert(kLoopNotHeld < std::chrono::microseconds(StreamSocketIO::TIMEOUT_MICROSECONDS),
              "the bound must be below the time-out a held loop waits for");

TEST_F(RTPInterfaceTest, AnAnswerWithNoFrameAfterItDoesNotHoldUpTheLoop) {
  // An RTSP answer nobody reads (a SET_PARAMETER's, say) and then silence:
  // the loop goes on with its other work, and the connection stays up.
  addSource(0);
  std::string answer = "RTSP/1.0 200 OK\r\nCSeq: 7\r\nSession: 77\r\n\r\n";
  writeAllBytes(fds[1], std::vector<uint8_t>(answer.begin(), answer.end()));
  bool taskRan = false;
  loop.scheduler->scheduleDelayedTask(20000, &setFlag, &taskRan);
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(loop.runUntil([&] { return taskRan; }));
  EXPECT_LT(std::chrono::steady_clock::now() - started, kLoopNotHeld);
  loop.runFor(30);
  EXPECT_EQ(collectors[0]->closures, 0u);
  writeAllBytes(fds[1], frame(0, makeRTPPacket(1, 0, 7, {0x42})));
  ASSERT_TRUE(waitFrames(*collectors[0], 1));
  EXPECT_EQ(collectors[0]->frames[0].data, (std::vector<uint8_t>{0x42}));
}

TEST_F(RTPInterfaceTest, AFrameArrivingInPiecesIsDeliveredWholeWhileTheLoopGoesOn) {
  addSource(0);
  auto whole = frame(0, makeRTPPacket(1, 0, 7, std::vector<uint8_t>(3000, 0x5A)));
  // '$' alone, the rest of the header with part of the body, then the rest,
  // each written between loop steps on this one thread.
  std::vector<std::vector<uint8_t>> pieces = {
      {whole.begin(), whole.begin() + 1},
      {whole.begin() + 1, whole.begin() + 1000},
      {whole.begin() + 1000, whole.end()}};
  for (auto const& piece : pieces) {
    writeAllBytes(fds[1], piece);
    bool taskRan = false;
    loop.scheduler->scheduleDelayedTask(5000, &setFlag, &taskRan);
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(loop.runUntil([&] { return taskRan; }));
    EXPECT_LT(std::chrono::steady_clock::now() - started, kLoopNotHeld);
    EXPECT_EQ(collectors[0]->closures, 0u);
  }
  ASSERT_TRUE(waitFrames(*collectors[0], 1));
  EXPECT_EQ(collectors[0]->frames[0].data, std::vector<uint8_t>(3000, 0x5A));
  EXPECT_EQ(collectors[0]->closures, 0u);
}

TEST_F(RTPInterfaceTest, UnknownChannelFramesAreSkippedByTheirLength) {
  addSource(0);
  // The skipped frame's body holds what looks like a frame for channel 0.
  auto inner = frame(0, makeRTPPacket(1, 0, 7, {0x66}));
  writeAllBytes(fds[1], frame(9, inner));
  writeAllBytes(fds[1], frame(0, makeRTPPacket(2, 0, 7, {0x77})));
  ASSERT_TRUE(waitFrames(*collectors[0], 1));
  loop.runFor(30);
  ASSERT_EQ(collectors[0]->frames.size(), 1u);
  EXPECT_EQ(collectors[0]->frames[0].data, (std::vector<uint8_t>{0x77}));
  EXPECT_EQ(collectors[0]->closures, 0u);
}

TEST_F(RTPInterfaceTest, FramesLongerThanTheReadBufferAreDrainedExactly) {
  addSource(0);
  // 12000 bytes: more than a packet buffer holds; a fake frame sits in the tail.
  std::vector<uint8_t> big = makeRTPPacket(1, 0, 7, std::vector<uint8_t>(12000 - 12, 0x11));
  auto fake = frame(0, makeRTPPacket(50, 0, 7, {0x66}));
  std::copy(fake.begin(), fake.end(), big.end() - long(fake.size()));
  writeAllBytes(fds[1], frame(0, big));
  writeAllBytes(fds[1], frame(0, makeRTPPacket(2, 0, 7, {0x77})));
  ASSERT_TRUE(waitFrames(*collectors[0], 2));
  loop.runFor(30);
  ASSERT_EQ(collectors[0]->frames.size(), 2u);
  EXPECT_EQ(collectors[0]->frames[0].data.size(), 10000u - 12);
  EXPECT_EQ(collectors[0]->frames[1].data, (std::vector<uint8_t>{0x77}));
}

TEST_F(RTPInterfaceTest, ChannelsOfOneConnectionReachTheirOwnSources) {
  addSource(0);
  addSource(2);
  writeAllBytes(fds[1], frame(2, makeRTPPacket(1, 0, 8, {2})));
  writeAllBytes(fds[1], frame(0, makeRTPPacket(1, 0, 7, {0})));
  writeAllBytes(fds[1], frame(2, makeRTPPacket(2, 0, 8, {22})));
  ASSERT_TRUE(loop.runUntil([&] { return collectors[0]->frames.size() == 1 && collectors[1]->frames.size() == 2; }));
  EXPECT_EQ(collectors[0]->frames[0].data, (std::vector<uint8_t>{0}));
  EXPECT_EQ(collectors[1]->frames[1].data, (std::vector<uint8_t>{22}));
}

TEST_F(RTPInterfaceTest, PeerClosingClosesTheChannelZeroSourceOnce) {
  addSource(0);
  addSource(2);
  writeAllBytes(fds[1], frame(0, makeRTPPacket(1, 0, 7, {1})));
  ASSERT_TRUE(waitFrames(*collectors[0], 1));
  close(fds[1]);
  fds[1] = -1;
  ASSERT_TRUE(loop.runUntil([&] { return collectors[0]->closures == 1; }));
  loop.runFor(50);
  EXPECT_EQ(collectors[0]->closures, 1u);
  EXPECT_EQ(collectors[1]->closures, 0u);
}

// A requester that frees its buffer when told that the input closed, as a
// frame consumer deleted by the end of its stream does.
class BufferFreeingRequester {
public:
  explicit BufferFreeingRequester(FramedSource* source) : fSource(source), fBuffer(new uint8_t[20000]) {}
  ~BufferFreeingRequester() { delete[] fBuffer; }
  void start() { fSource->getNextFrame(fBuffer, 20000, &afterGetting, this, &onClose, this); }
  unsigned frames = 0, framesAfterClosure = 0, closures = 0;

private:
  static void afterGetting(void* clientData, unsigned, unsigned, struct timeval, unsigned) {
    auto* self = static_cast<BufferFreeingRequester*>(clientData);
    ++self->frames;
    if (self->closures > 0) ++self->framesAfterClosure;
    if (self->fBuffer != nullptr) self->start();
  }
  static void onClose(void* clientData) {
    auto* self = static_cast<BufferFreeingRequester*>(clientData);
    ++self->closures;
    delete[] self->fBuffer;
    self->fBuffer = nullptr;
  }
  FramedSource* fSource;
  uint8_t* fBuffer;
};

TEST_F(RTPInterfaceTest, AClosedSourceTakesNoMorePacketsFromAnyOfItsSockets) {
  // The first subsession over TCP still has its UDP socket; after the
  // connection drops, a datagram on that port must not be written into the
  // buffer its requester has freed.
  struct in_addr loopback;
  loopback.s_addr = htonl(INADDR_LOOPBACK);
  Groupsock gs(*loop.env, loopback, Port(0), 255);
  PlainSource* source = new PlainSource(*loop.env, &gs);
  source->setStreamSocket(fds[0], 0);
  BufferFreeingRequester requester(source);
  requester.start();
  writeAllBytes(fds[1], frame(0, makeRTPPacket(1, 0, 7, {1})));
  ASSERT_TRUE(loop.runUntil([&] { return requester.frames == 1; }));
  close(fds[1]);
  fds[1] = -1;
  ASSERT_TRUE(loop.runUntil([&] { return requester.closures == 1; }));
  UdpPeer peer;
  peer.sendTo(gs.port().hostOrderNum(), makeRTPPacket(2, 0, 7, {2}));
  loop.runFor(50);
  EXPECT_EQ(requester.framesAfterClosure, 0u);
  EXPECT_FALSE(source->isCurrentlyAwaitingData());
  Medium::close(source);
}

TEST_F(RTPInterfaceTest, RegistrationsShareOneDescriptorThatGoesWithTheLast) {
  PlainSource* a = addSource(0);
  PlainSource* b = addSource(1);
  SocketDescriptor* descriptor = SocketDescriptor::lookup(*loop.env, fds[0], false);
  ASSERT_NE(descriptor, nullptr);
  EXPECT_EQ(descriptor->numChannels(), 2u);
  a->stopGettingFrames();
  EXPECT_EQ(SocketDescriptor::lookup(*loop.env, fds[0], false), descriptor);
  b->stopGettingFrames();
  EXPECT_EQ(SocketDescriptor::lookup(*loop.env, fds[0], false), nullptr);
  // The sources are still registered media, so the tables remain.
  EXPECT_NE(MediaTables::getOurTables(*loop.env, false), nullptr);
  EXPECT_EQ(MediaTables::getOurTables(*loop.env, false)->socketTable, nullptr);
}

TEST_F(RTPInterfaceTest, SourceClosedFromInsideItsDeliveryIsSafe) {
  PlainSource* source = addSource(0);
  collectors[0]->onFrame = [&] {
    collectors[0]->keepGoing = false;
    Medium::close(source);
    sources.clear();
  };
  writeAllBytes(fds[1], frame(0, makeRTPPacket(1, 0, 7, {1})));
  writeAllBytes(fds[1], frame(0, makeRTPPacket(2, 0, 7, {2})));
  ASSERT_TRUE(waitFrames(*collectors[0], 1));
  loop.runFor(30);
  EXPECT_EQ(collectors[0]->frames.size(), 1u);
  EXPECT_EQ(SocketDescriptor::lookup(*loop.env, fds[0], false), nullptr);
}

// Connection bytes handed over by an input function instead of the socket,
// a few at a time with nothing waiting in between (but never right after a
// peek: those bytes are there), then the peer's close.
struct PiecewiseInput {
  std::vector<uint8_t> bytes;
  size_t at = 0;
  bool nothingWaits = false;
  bool peeked = false;
  static ssize_t read(void* clientData, uint8_t* to, unsigned size, bool peek) {
    auto* self = static_cast<PiecewiseInput*>(clientData);
    bool afterPeek = self->peeked;
    self->peeked = peek;
    if (!afterPeek) self->nothingWaits = !self->nothingWaits;
    if (!afterPeek && self->nothingWaits && self->at < self->bytes.size()) {
      errno = EAGAIN;
      return -1;
    }
    size_t n = std::min<size_t>({size, 3, self->bytes.size() - self->at});
    std::memcpy(to, self->bytes.data() + self->at, n);
    if (!peek) self->at += n;
    return ssize_t(n);
  }
};

TEST_F(RTPInterfaceTest, AnInputFunctionFeedsTheFramingInsteadOfTheSocket) {
  addSource(0);
  addSource(2);
  PiecewiseInput input;
  std::string answer = "RTSP/1.0 200 OK\r\nCSeq: 9\r\n\r\n";
  input.bytes.assign(answer.begin(), answer.end());
  for (auto const& f : {frame(0, makeRTPPacket(1, 0, 7, {1, 2, 3, 4, 5})), frame(5, {9, 9, 9, 9}),
                        frame(2, makeRTPPacket(1, 0, 8, {6})), frame(0, makeRTPPacket(2, 0, 7, {7, 8}))})
    input.bytes.insert(input.bytes.end(), f.begin(), f.end());
  SocketDescriptor* descriptor = SocketDescriptor::lookup(*loop.env, fds[0], false);
  ASSERT_NE(descriptor, nullptr);
  descriptor->setInput(&PiecewiseInput::read, &input);
  // The socket itself stays silent; the loop never calls the descriptor.
  for (int call = 0; call < 1000 && collectors[0]->closures == 0; ++call) descriptor->handleIncomingData();
  EXPECT_EQ(input.at, input.bytes.size());
  EXPECT_EQ(collectors[0]->closures, 1u);
  ASSERT_TRUE(waitFrames(*collectors[0], 2));
  EXPECT_EQ(collectors[0]->frames[0].data, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(collectors[0]->frames[1].data, (std::vector<uint8_t>{7, 8}));
  ASSERT_TRUE(waitFrames(*collectors[1], 1));
  EXPECT_EQ(collectors[1]->frames[0].data, (std::vector<uint8_t>{6}));
  EXPECT_EQ(collectors[1]->closures, 0u);
}

// Frames written by the loop thread and requests written by another thread
// arrive whole, never mixed, even when the socket takes them in pieces.
TEST(StreamSocketIOTest, ConcurrentWritersDoNotInterleave) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  int small = 4096;
  setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  constexpr int numFrames = 400, numRequests = 100;
  std::thread frames([&] {
    std::vector<uint8_t> body(1500);
    for (int i = 0; i < numFrames; ++i) {
      std::fill(body.begin(), body.end(), uint8_t(i));
      EXPECT_TRUE(StreamSocketIO::sendInterleavedFrame(fds[0], 0, body.data(), unsigned(body.size())));
    }
  });
  std::thread requests([&] {
    std::string request = "GET_PARAMETER rtsp://h/s RTSP/1.0\r\nCSeq: 1\r\n" + std::string(600, 'x') + "\r\n\r\n";
    for (int i = 0; i < numRequests; ++i)
      EXPECT_TRUE(StreamSocketIO::sendAll(fds[0], request.data(), unsigned(request.size())));
  });
  int gotFrames = 0, gotRequests = 0;
  std::string text;
  while (gotFrames < numFrames || gotRequests < numRequests) {
    uint8_t c;
    ASSERT_TRUE(StreamSocketIO::readExactly(fds[1], &c, 1, 5000000));
    if (c == '$') {
      ASSERT_TRUE(text.empty()) << "frame inside a request";
      uint8_t header[3];
      ASSERT_TRUE(StreamSocketIO::readExactly(fds[1], header, 3, 5000000));
      unsigned size = (header[1] << 8) | header[2];
      ASSERT_EQ(size, 1500u);
      std::vector<uint8_t> body(size);
      ASSERT_TRUE(StreamSocketIO::readExactly(fds[1], body.data(), size, 5000000));
      for (uint8_t b : body) ASSERT_EQ(b, uint8_t(gotFrames));
      ++gotFrames;
    } else {
      text += char(c);
      if (text.size() >= 4 && text.compare(text.size() - 4, 4, "\r\n\r\n") == 0) {
        ASSERT_EQ(text.rfind("GET_PARAMETER", 0), 0u);
        ++gotRequests;
        text.clear();
      }
    }
  }
  frames.join();
  requests.join();
  close(fds[0]);
  close(fds[1]);
}

// A socket pair whose first end takes little before its writes block, and
// whose peer reads nothing.
struct StalledPeer {
  StalledPeer() {
    socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    int small = 4096;
    setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  ~StalledPeer() {
    close(fds[0]);
    close(fds[1]);
  }
  int fds[2] = {-1, -1};
};

TEST(StreamSocketIOTest, AWriteThePeerNeverTakesGivesUpAtItsTimeOut) {
  StalledPeer peer;
  std::vector<uint8_t> request(1 << 20, 'x');
  auto write = std::async(std::launch::async, [&] {
    return StreamSocketIO::sendAll(peer.fds[0], request.data(), unsigned(request.size()), 300000);
  });
  // Its 300 ms, or a minute on a busy machine; without a limit, never.
  bool returned = write.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (!returned) shutdown(peer.fds[0], SHUT_RDWR);  // lets a blocked write end
  ASSERT_TRUE(returned) << "the write waited for the peer without limit";
  EXPECT_FALSE(write.get());
}

TEST(StreamSocketIOTest, WritesWaitingForRoomEndOnTheCancellation) {
  // A peer that stopped reading: a frame (an RTCP report) or a request
  // waiting for room ends as soon as the client's waits are cancelled,
  // not at the 16-second time-out.
  struct Case {
    char const* name;
    bool frame;
  };
  for (Case const& c : {Case{"an interleaved frame", true}, Case{"a request", false}}) {
    SCOPED_TRACE(c.name);
    StalledPeer peer;
    int cancel = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(cancel, 0);
    StreamSocketIO::setCancelFd(peer.fds[0], cancel);
    std::vector<uint8_t> data(c.frame ? 60000 : 1 << 20, 'x');
    auto write = std::async(std::launch::async, [&] {
      for (int i = 0; i < 64; ++i) {
        bool sent = c.frame ? StreamSocketIO::sendInterleavedFrame(peer.fds[0], 1, data.data(),
                                                                   unsigned(data.size()))
                            : StreamSocketIO::sendAll(peer.fds[0], data.data(),
                                                      unsigned(data.size()),
                                                      StreamSocketIO::TIMEOUT_MICROSECONDS,
                                                      cancel);
        if (!sent) return errno;
      }
      return 0;
    });
    uint64_t one = 1;
    ASSERT_EQ(::write(cancel, &one, sizeof one), ssize_t(sizeof one));
    // A write that did not watch the cancellation ends at its time-out
    // with ETIMEDOUT instead; the bound only keeps a busy machine's slow
    // return from failing.
    bool returned = write.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (!returned) shutdown(peer.fds[0], SHUT_RDWR);  // lets a blocked write end
    ASSERT_TRUE(returned) << "the write did not watch the cancellation";
    EXPECT_EQ(write.get(), ECANCELED);
    StreamSocketIO::setCancelFd(peer.fds[0], -1);
    close(cancel);
  }
}

TEST(StreamSocketIOTest, AStalledConnectionDoesNotHoldUpWritersOfAnother) {
  StalledPeer stalled;
  int other[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, other), 0);
  // The other connection's number is the stalled one's plus 256.
  int otherNum = stalled.fds[0] + 256;
  ASSERT_EQ(dup2(other[0], otherNum), otherNum);
  close(other[0]);
  // The stalled write waits for room for two minutes (until the peer is
  // shut down below); a writer held by its lock would wait as long.
  std::vector<uint8_t> big(1 << 20, 'x');
  auto blocked = std::async(std::launch::async, [&] {
    return StreamSocketIO::sendAll(stalled.fds[0], big.data(), unsigned(big.size()), 120000000);
  });
  // Its first bytes in the peer's queue: the stalled write is under way and holds its lock.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int queued = 0;
  while (std::chrono::steady_clock::now() < deadline &&
         (ioctl(stalled.fds[1], FIONREAD, &queued) != 0 || queued == 0))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_GT(queued, 0) << "the stalled write never started";
  std::string request = "PAUSE rtsp://h/s RTSP/1.0\r\nCSeq: 9\r\n\r\n";
  auto unstalled = std::async(std::launch::async, [&] {
    return StreamSocketIO::sendAll(otherNum, request.data(), unsigned(request.size()));
  });
  bool otherReturned = unstalled.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // The other write returned while the stalled one still waits for room.
  EXPECT_TRUE(otherReturned) << "the other connection's write waited for the stalled one";
  EXPECT_NE(blocked.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  shutdown(stalled.fds[0], SHUT_RDWR);  // lets the stalled write end
  EXPECT_TRUE(unstalled.get());
  EXPECT_FALSE(blocked.get());
  close(otherNum);
  close(other[1]);
}

}  // namespace
