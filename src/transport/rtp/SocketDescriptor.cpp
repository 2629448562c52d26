/*
 * Cuts the byte stream of one TCP connection into '$'-framed packets and passes each to the read
 * handler registered for its channel. handleIncomingData drives the work through three states,
 * scanning, header and body, and the counts kept between calls let a frame that arrives in pieces
 * resume where it stopped. lookup puts a descriptor in the environment's table, and deregistering
 * the last channel takes it out. A read handler or a closure may remove that last channel while a
 * member function is still running, so fInHandler and fDeletePending put the deletion off until
 * that function ends.
 */
#include "transport/rtp/SocketDescriptor.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>

#include "transport/framework/ByteOrder.h"
#include "transport/framework/FramedSource.h"
#include "transport/framework/HashTable.h"
#include "transport/framework/MediaTables.h"
#include "transport/rtp/RTPInterface.h"

namespace {

// The environment's socket table, keyed by the socket number as one word.
char const* socketKey(int sockNum) {
  // The pointer is only a number in disguise: socket 7 gives a pointer of value 7, which must not
  // be dereferenced.
  return reinterpret_cast<char const*>(static_cast<intptr_t>(sockNum));
}

}  // namespace

SocketDescriptor* SocketDescriptor::lookup(UsageEnvironment& env, int sockNum,
                                           bool createIfNotFound) {
  MediaTables* tables = MediaTables::getOurTables(env, createIfNotFound);
  if (tables == nullptr) return nullptr;
  if (tables->socketTable == nullptr) {
    if (!createIfNotFound) return nullptr;
    tables->socketTable = HashTable::create(ONE_WORD_HASH_KEYS);
  }
  auto* descriptor = static_cast<SocketDescriptor*>(tables->socketTable->Lookup(socketKey(sockNum)));
  if (descriptor == nullptr && createIfNotFound) {
    descriptor = new SocketDescriptor(env, sockNum);
    tables->socketTable->Add(socketKey(sockNum), descriptor);
  }
  return descriptor;
}

SocketDescriptor::SocketDescriptor(UsageEnvironment& env, int sockNum)
    : fEnv(env), fOurSocketNum(sockNum) {}

// The timer holds a bare pointer to this object, so a timer left scheduled would call
// frameTimedOut on freed memory.
SocketDescriptor::~SocketDescriptor() { fEnv.taskScheduler().unscheduleDelayedTask(fFrameTimer); }

RTPInterface* SocketDescriptor::lookupRTPInterface(unsigned char streamChannelId) const {
  return fSubChannels[streamChannelId];
}

void SocketDescriptor::registerRTPInterface(unsigned char streamChannelId,
                                            RTPInterface* rtpInterface) {
  bool isFirst = fNumChannels == 0;
  // Registering a used channel again swaps its interface without counting it twice; otherwise the
  // count could not fall back to zero.
  if (fSubChannels[streamChannelId] == nullptr) ++fNumChannels;
  fSubChannels[streamChannelId] = rtpInterface;
  if (isFirst) {
    fDeletePending = false;
    fEnv.taskScheduler().turnOnBackgroundReadHandling(fOurSocketNum, &tcpReadHandler, this);
  }
}

void SocketDescriptor::deregisterRTPInterface(unsigned char streamChannelId) {
  // Removing an unused channel changes nothing, which also keeps the unsigned count from wrapping
  // below zero.
  if (fSubChannels[streamChannelId] == nullptr) return;
  fSubChannels[streamChannelId] = nullptr;
  if (--fNumChannels > 0) return;
  fEnv.taskScheduler().turnOffBackgroundReadHandling(fOurSocketNum);
  fEnv.taskScheduler().unscheduleDelayedTask(fFrameTimer);
  // Done before the deletion, which may be put off: a lookup made in the meantime must not find a
  // descriptor about to go.
  removeFromTable();
  // Inside one of our own handlers the handler deletes us on its way out.
  if (fInHandler)
    fDeletePending = true;
  else
    delete this;
}

void SocketDescriptor::removeFromTable() {
  MediaTables* tables = MediaTables::getOurTables(fEnv, false);
  if (tables == nullptr || tables->socketTable == nullptr) return;
  if (tables->socketTable->Lookup(socketKey(fOurSocketNum)) == this)
    tables->socketTable->Remove(socketKey(fOurSocketNum));
  if (tables->socketTable->IsEmpty()) {
    delete tables->socketTable;
    tables->socketTable = nullptr;
    tables->reclaimIfPossible();
  }
}

void SocketDescriptor::tcpReadHandler(void* clientData, int /*mask*/) {
  static_cast<SocketDescriptor*>(clientData)->handleIncomingData();
}

ssize_t SocketDescriptor::receive(uint8_t* to, unsigned size, bool peek) {
  if (fInputFunc != nullptr) return (*fInputFunc)(fInputClientData, to, size, peek);
  return recv(fOurSocketNum, to, size, MSG_DONTWAIT | (peek ? MSG_PEEK : 0));
}

int SocketDescriptor::readWaiting(uint8_t* to, unsigned size) {
  while (true) {
    ssize_t n = receive(to, size, false);
    if (n > 0) return int(n);
    if (n == 0) return -1;  // closed by the peer
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  }
}

bool SocketDescriptor::scan(bool& failed) {
  // Anything before the next '$' (an RTSP answer left unread, say) is not
  // ours to interpret and is thrown away; what follows the '$' stays in the
  // connection.
  uint8_t look[1024];
  while (true) {
    // Peeks first, because the position of the '$' is not known yet and the bytes after it must
    // stay for the header and body reads.
    ssize_t n = receive(look, sizeof look, true);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
      failed = true;
      return false;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;  // nothing waits
    }
    void const* dollar = std::memchr(look, '$', size_t(n));
    // Takes everything up to and including the '$': if it stands at index 4, five bytes are
    // consumed. Without one, all n bytes go and the loop looks again.
    size_t take = dollar != nullptr ? size_t(static_cast<uint8_t const*>(dollar) - look) + 1 : size_t(n);
    // These bytes were just seen waiting, so getting fewer of them counts as a failed connection.
    if (readWaiting(look, unsigned(take)) != int(take)) {
      failed = true;
      return false;
    }
    if (dollar != nullptr) return true;
  }
}

void SocketDescriptor::startFrame() {
  fState = State::header;
  fHeaderGot = 0;
  fFrameTimer = fEnv.taskScheduler().scheduleDelayedTask(FRAME_TIMEOUT_MICROSECONDS,
                                                         &frameTimedOut, this);
}

void SocketDescriptor::handleIncomingData() {
  fInHandler = true;
  bool failed = false;
  bool delivered = false;
  while (!failed && !delivered) {
    if (fState == State::scanning) {
      if (!scan(failed)) break;
      startFrame();
    }
    if (fState == State::header) {
      int n = readWaiting(fHeader + fHeaderGot, 3 - fHeaderGot);
      if (n < 0) failed = true;
      // Zero only means that nothing waits: the state and counts stay, and the next call goes on
      // from here.
      if (n <= 0) break;
      fHeaderGot += unsigned(n);
      if (fHeaderGot < 3) continue;
      // Header bytes 01 05 DC, for example, mean channel 1 and a body of 1500 bytes. The largest
      // 16-bit length, 65535, just fits fBody.
      fBodySize = readBigEndian16(fHeader + 1);
      fBodyGot = 0;
      fState = State::body;
    }
    // An empty body skips the read: recv() for zero bytes returns 0, which readWaiting would take
    // for a closed connection.
    if (fBodyGot < fBodySize) {
      int n = readWaiting(fBody + fBodyGot, fBodySize - fBodyGot);
      if (n < 0) failed = true;
      if (n <= 0) break;
      fBodyGot += unsigned(n);
      if (fBodyGot < fBodySize) continue;
    }
    // One frame per call: the loop serves its other sockets in between.
    deliverFrame();
    delivered = true;
  }
  if (failed && !fDeletePending) connectionFailed();
  fInHandler = false;
  // Has to be the last step, since no member may be touched afterwards.
  if (fDeletePending) delete this;
}

void SocketDescriptor::deliverFrame() {
  fEnv.taskScheduler().unscheduleDelayedTask(fFrameTimer);
  // Set before the handler runs, so that dropped and delivered frames alike leave the next call
  // looking for a new '$'.
  fState = State::scanning;
  // A frame for a channel nobody reads is dropped whole.
  RTPInterface* rtpInterface = fSubChannels[fHeader[0]];
  if (rtpInterface == nullptr || rtpInterface->fReadHandlerProc == nullptr) return;
  rtpInterface->fNextTCPReadSize = uint16_t(fBodySize);
  rtpInterface->fNextTCPReadStreamSocketNum = fOurSocketNum;
  rtpInterface->fNextTCPReadDescriptor = this;
  (*rtpInterface->fReadHandlerProc)(rtpInterface->fOwner, TaskScheduler::SOCKET_READABLE);
}

void SocketDescriptor::frameTimedOut(void* clientData) {
  auto* self = static_cast<SocketDescriptor*>(clientData);
  // The task has already fired, so its token is cleared before connectionFailed passes it to
  // unscheduleDelayedTask.
  self->fFrameTimer = nullptr;
  self->fInHandler = true;
  self->connectionFailed();
  self->fInHandler = false;
  if (self->fDeletePending) delete self;
}

void SocketDescriptor::connectionFailed() {
  fEnv.taskScheduler().unscheduleDelayedTask(fFrameTimer);
  fState = State::scanning;
  // A closed connection stays readable, so with reading left on the loop would call the handler
  // over and over.
  fEnv.taskScheduler().turnOffBackgroundReadHandling(fOurSocketNum);
  // The first subsession's RTP source learns that its input is gone; that
  // ends the stream.
  RTPInterface* channel0 = fSubChannels[0];
  if (channel0 != nullptr && channel0->owner() != nullptr && channel0->owner()->isSource())
    FramedSource::handleClosure(static_cast<FramedSource*>(channel0->owner()));
}
