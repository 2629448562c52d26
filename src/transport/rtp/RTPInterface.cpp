/*
 * Sends and receives packets for its owner over UDP, over channels of TCP connections, or both
 * when sending. The list of stream records decides the mode: once it has an entry, the UDP socket
 * is no longer read and each record's channel is registered with its connection's
 * SocketDescriptor. For an interleaved frame, the fNextTCPRead fields are set before the owner's
 * read handler runs, and handleRead consumes them once.
 */
#include "transport/rtp/RTPInterface.h"

#include <cstring>

#include "transport/framework/Groupsock.h"
#include "transport/framework/Medium.h"
#include "transport/rtp/SocketDescriptor.h"
#include "transport/rtp/StreamSocketIO.h"

tcpStreamRecord::tcpStreamRecord(int streamSocketNum, unsigned char streamChannelId,
                                 tcpStreamRecord* next)
    : fNext(next), fStreamSocketNum(streamSocketNum), fStreamChannelId(streamChannelId) {}

tcpStreamRecord::~tcpStreamRecord() {
  // Iteratively, so a long list cannot exhaust the stack.
  tcpStreamRecord* next = fNext;
  // Each record is unlinked before it is deleted, so its own destructor finds nothing to follow.
  while (next != nullptr) {
    tcpStreamRecord* after = next->fNext;
    next->fNext = nullptr;
    delete next;
    next = after;
  }
}

RTPInterface::RTPInterface(Medium* owner, Groupsock* gs) : fOwner(owner), fGS(gs) {}

RTPInterface::~RTPInterface() {
  stopNetworkReading();
  delete fTCPStreams;
}

UsageEnvironment& RTPInterface::envir() const { return fOwner->envir(); }

void RTPInterface::setStreamSocket(int sockNum, unsigned char streamChannelId) {
  // UDP destinations go first, so that later sends leave through the connection only. A negative
  // socket adds no record, and the UDP socket then goes on being read.
  if (fGS != nullptr) fGS->removeAllDestinations();
  addStreamSocket(sockNum, streamChannelId);
  // From now on the stream comes in the connection only: a datagram on the
  // UDP port (a forged RTCP BYE or APP, say) is no part of it.
  if (fGS != nullptr && hasStreamSockets())
    envir().taskScheduler().turnOffBackgroundReadHandling(fGS->socketNum());
}

void RTPInterface::addStreamSocket(int sockNum, unsigned char streamChannelId) {
  if (sockNum < 0) return;
  for (tcpStreamRecord* s = fTCPStreams; s != nullptr; s = s->fNext) {
    // A second record for the same channel would send every packet twice.
    if (s->fStreamSocketNum == sockNum && s->fStreamChannelId == streamChannelId) return;
  }
  fTCPStreams = new tcpStreamRecord(sockNum, streamChannelId, fTCPStreams);
}

void RTPInterface::removeStreamSocket(int sockNum, unsigned char streamChannelId) {
  // Walks the links rather than the records, so removing the first one needs no special case.
  for (tcpStreamRecord** link = &fTCPStreams; *link != nullptr; link = &(*link)->fNext) {
    tcpStreamRecord* record = *link;
    if (record->fStreamSocketNum == sockNum && record->fStreamChannelId == streamChannelId) {
      *link = record->fNext;
      // Without this the destructor would delete the rest of the list, which is still in use.
      record->fNext = nullptr;
      delete record;
      return;
    }
  }
}

void RTPInterface::sendPacket(unsigned char* packet, unsigned packetSize) {
  if (fGS != nullptr) fGS->output(envir(), packet, packetSize);
  for (tcpStreamRecord* s = fTCPStreams; s != nullptr; s = s->fNext) {
    StreamSocketIO::sendInterleavedFrame(s->fStreamSocketNum, s->fStreamChannelId, packet,
                                         packetSize);
  }
}

void RTPInterface::startNetworkReading(TaskScheduler::BackgroundHandlerProc* handlerProc) {
  // Interleaved, the UDP socket is not read (see setStreamSocket).
  if (fGS != nullptr && !hasStreamSockets())
    envir().taskScheduler().turnOnBackgroundReadHandling(fGS->socketNum(), handlerProc, fOwner);
  fReadHandlerProc = handlerProc;
  for (tcpStreamRecord* s = fTCPStreams; s != nullptr; s = s->fNext) {
    SocketDescriptor* descriptor = SocketDescriptor::lookup(envir(), s->fStreamSocketNum, true);
    descriptor->registerRTPInterface(s->fStreamChannelId, this);
  }
}

void RTPInterface::stopNetworkReading() {
  if (fGS != nullptr) envir().taskScheduler().turnOffBackgroundReadHandling(fGS->socketNum());
  for (tcpStreamRecord* s = fTCPStreams; s != nullptr; s = s->fNext) {
    SocketDescriptor* descriptor = SocketDescriptor::lookup(envir(), s->fStreamSocketNum, false);
    // The channel may meanwhile belong to another interface, whose registration must stay.
    if (descriptor != nullptr && descriptor->lookupRTPInterface(s->fStreamChannelId) == this)
      descriptor->deregisterRTPInterface(s->fStreamChannelId);
  }
  // Forgets a frame that was announced but not yet read, so that a later handleRead does not use
  // its descriptor.
  if (fNextTCPReadDescriptor != nullptr) {
    fNextTCPReadDescriptor = nullptr;
    fNextTCPReadStreamSocketNum = -1;
  }
}

bool RTPInterface::handleRead(unsigned char* buffer, unsigned bufferMaxSize, unsigned& bytesRead,
                              struct sockaddr_in& fromAddress) {
  bool readSuccess;
  // A negative socket number means that no frame is being handed over, so the packet can only be a
  // datagram.
  if (fNextTCPReadStreamSocketNum < 0) {
    readSuccess = fGS != nullptr && !hasStreamSockets() &&
                  fGS->handleRead(buffer, bufferMaxSize, bytesRead, fromAddress);
    if (!readSuccess) bytesRead = 0;
    // A datagram from anyone but the server is no part of the stream.
    uint32_t from = fromAddress.sin_addr.s_addr;
    bool filtered = fAcceptedSources[0] != 0 || fAcceptedSources[1] != 0;
    if (readSuccess && filtered && from != fAcceptedSources[0] && from != fAcceptedSources[1]) {
      bytesRead = 0;
      readSuccess = false;
    }
  } else {
    // The connection's descriptor holds the whole frame; the part beyond
    // the buffer is dropped.
    std::memset(&fromAddress, 0, sizeof fromAddress);
    unsigned frameSize = fNextTCPReadSize;
    // A 2000-byte frame read into a 1450-byte buffer yields 1450 bytes and still counts as a
    // success.
    unsigned toRead = frameSize < bufferMaxSize ? frameSize : bufferMaxSize;
    readSuccess = fNextTCPReadDescriptor != nullptr;
    if (readSuccess && toRead > 0) std::memcpy(buffer, fNextTCPReadDescriptor->frameBody(), toRead);
    bytesRead = readSuccess ? toRead : 0;
    // The handover is good for one read; left set, the next call would copy the same frame again.
    fNextTCPReadDescriptor = nullptr;
    fNextTCPReadSize = 0;
    fNextTCPReadStreamSocketNum = -1;
  }
  // Runs after the address filter, so dropped datagrams are not reported. The size is passed by
  // reference, and a change made by the handler reaches the caller.
  if (readSuccess && fAuxReadHandlerFunc != nullptr)
    (*fAuxReadHandlerFunc)(fAuxReadHandlerClientData, buffer, bytesRead);
  return readSuccess;
}

void RTPInterface::setAuxilliaryReadHandler(AuxHandlerFunc* handlerFunc, void* handlerClientData) {
  fAuxReadHandlerFunc = handlerFunc;
  fAuxReadHandlerClientData = handlerClientData;
}
