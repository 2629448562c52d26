#include "transport/rtp/SocketDescriptor.h"

#include <cstdio>

#include "transport/framework/ByteOrder.h"
#include "transport/framework/FramedSource.h"
#include "transport/framework/HashTable.h"
#include "transport/framework/MediaTables.h"
#include "transport/rtp/RTPInterface.h"
#include "transport/rtp/StreamSocketIO.h"

namespace {

// The environment's socket table, keyed by the socket number as one word.
char const* socketKey(int sockNum) {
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

SocketDescriptor::~SocketDescriptor() = default;

RTPInterface* SocketDescriptor::lookupRTPInterface(unsigned char streamChannelId) const {
  return fSubChannels[streamChannelId];
}

void SocketDescriptor::registerRTPInterface(unsigned char streamChannelId,
                                            RTPInterface* rtpInterface) {
  bool isFirst = fNumChannels == 0;
  if (fSubChannels[streamChannelId] == nullptr) ++fNumChannels;
  fSubChannels[streamChannelId] = rtpInterface;
  if (isFirst) {
    fDeletePending = false;
    fEnv.taskScheduler().turnOnBackgroundReadHandling(fOurSocketNum, &tcpReadHandler, this);
  }
}

void SocketDescriptor::deregisterRTPInterface(unsigned char streamChannelId) {
  if (fSubChannels[streamChannelId] == nullptr) return;
  fSubChannels[streamChannelId] = nullptr;
  if (--fNumChannels > 0) return;
  fEnv.taskScheduler().turnOffBackgroundReadHandling(fOurSocketNum);
  removeFromTable();
  // Inside our own read handler the handler deletes us on its way out.
  if (fInReadHandler)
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

void SocketDescriptor::handleIncomingData() {
  fInReadHandler = true;
  bool failed = false;
  uint8_t c = 0;
  // Anything before the next '$' (an RTSP answer sent during playback, say)
  // is not ours to interpret and is thrown away.
  do {
    if (!StreamSocketIO::readExactly(fOurSocketNum, &c, 1, StreamSocketIO::TIMEOUT_MICROSECONDS)) {
      failed = true;
      break;
    }
  } while (c != '$');

  uint8_t header[3];
  if (!failed && !StreamSocketIO::readExactly(fOurSocketNum, header, 3,
                                              StreamSocketIO::TIMEOUT_MICROSECONDS))
    failed = true;

  if (failed) {
    connectionFailed();
  } else {
    unsigned char channelId = header[0];
    unsigned size = readBigEndian16(header + 1);
    fFrameBytesLeft = size;
    RTPInterface* rtpInterface = fSubChannels[channelId];
    if (rtpInterface != nullptr && rtpInterface->fReadHandlerProc != nullptr) {
      rtpInterface->fNextTCPReadSize = uint16_t(size);
      rtpInterface->fNextTCPReadStreamSocketNum = fOurSocketNum;
      rtpInterface->fNextTCPReadDescriptor = this;
      (*rtpInterface->fReadHandlerProc)(rtpInterface->fOwner, TaskScheduler::SOCKET_READABLE);
    }
    // A frame nobody read (unknown channel, or a reader that did not take
    // it) is skipped by its length: a '$' inside its body must not be taken
    // for the start of the next frame.
    if (!fDeletePending && fFrameBytesLeft > 0) {
      unsigned left = fFrameBytesLeft;
      fFrameBytesLeft = 0;
      if (!StreamSocketIO::skipExactly(fOurSocketNum, left, StreamSocketIO::TIMEOUT_MICROSECONDS))
        connectionFailed();
    }
  }

  fInReadHandler = false;
  if (fDeletePending) delete this;
}

void SocketDescriptor::connectionFailed() {
  fEnv.taskScheduler().turnOffBackgroundReadHandling(fOurSocketNum);
  // The first subsession's RTP source learns that its input is gone; that
  // ends the stream.
  RTPInterface* channel0 = fSubChannels[0];
  if (channel0 != nullptr && channel0->owner() != nullptr && channel0->owner()->isSource())
    FramedSource::handleClosure(static_cast<FramedSource*>(channel0->owner()));
}
