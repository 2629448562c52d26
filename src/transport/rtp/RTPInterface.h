#pragma once
// The packet channel under an RTP source or an RTCP instance: UDP datagrams
// through the session's Groupsock or, once the stream is set up over TCP,
// frames interleaved in the RTSP connection ('$', channel id, 16-bit length,
// packet). One connection carries every channel of a session; its
// SocketDescriptor hands each frame to the interface of its channel.
// Called only on the session's loop thread, except that sendPacket's TCP
// writes share the connection's write lock with the RTSP client's requests.

#include <cstdint>
#include <netinet/in.h>

#include "transport/eventloop/TaskScheduler.h"

class Groupsock;
class Medium;
class SocketDescriptor;
class UsageEnvironment;

// Told of every successful read (client data, packet, size).
typedef void AuxHandlerFunc(void* clientData, unsigned char* packet, unsigned& packetSize);

class tcpStreamRecord {
public:
  tcpStreamRecord(int streamSocketNum, unsigned char streamChannelId, tcpStreamRecord* next);
  ~tcpStreamRecord();  // deletes the records after it

  tcpStreamRecord* fNext;
  int fStreamSocketNum;
  unsigned char fStreamChannelId;
};

class RTPInterface {
public:
  RTPInterface(Medium* owner, Groupsock* gs);
  virtual ~RTPInterface();
  RTPInterface(RTPInterface const&) = delete;
  RTPInterface& operator=(RTPInterface const&) = delete;

  Groupsock* gs() const { return fGS; }
  Medium* owner() const { return fOwner; }
  UsageEnvironment& envir() const;

  // Switches to interleaved mode: UDP sends go nowhere and the UDP socket
  // is not read from now on.
  void setStreamSocket(int sockNum, unsigned char streamChannelId);
  void addStreamSocket(int sockNum, unsigned char streamChannelId);
  void removeStreamSocket(int sockNum, unsigned char streamChannelId);
  bool hasStreamSockets() const { return fTCPStreams != nullptr; }

  // To the UDP destinations, then as an interleaved frame on each
  // connection. Failures are silent.
  void sendPacket(unsigned char* packet, unsigned packetSize);

  void startNetworkReading(TaskScheduler::BackgroundHandlerProc* handlerProc);
  void stopNetworkReading();

  // Reads one packet: a datagram, or the body of the interleaved frame that
  // is being handed over. An interleaved body longer than the buffer is cut
  // to the buffer and the rest thrown away.
  bool handleRead(unsigned char* buffer, unsigned bufferMaxSize, unsigned& bytesRead,
                  struct sockaddr_in& fromAddress);

  void setAuxilliaryReadHandler(AuxHandlerFunc* handlerFunc, void* handlerClientData);

  // From now on handleRead drops datagrams from any IPv4 address (network
  // order) but these two; with both 0 every sender is accepted.
  void setAcceptedSources(uint32_t address, uint32_t otherAddress = 0) {
    fAcceptedSources[0] = address;
    fAcceptedSources[1] = otherAddress;
  }

  // Whether the read handler is being called for an interleaved frame.
  bool isReadingInterleavedFrame() const { return fNextTCPReadStreamSocketNum >= 0; }

private:
  friend class SocketDescriptor;

  Medium* fOwner;
  Groupsock* fGS;
  tcpStreamRecord* fTCPStreams = nullptr;

  // Set by the connection's read handler just before it calls the owner.
  uint16_t fNextTCPReadSize = 0;
  int fNextTCPReadStreamSocketNum = -1;
  SocketDescriptor* fNextTCPReadDescriptor = nullptr;

  TaskScheduler::BackgroundHandlerProc* fReadHandlerProc = nullptr;
  AuxHandlerFunc* fAuxReadHandlerFunc = nullptr;
  void* fAuxReadHandlerClientData = nullptr;
  uint32_t fAcceptedSources[2] = {0, 0};
};
