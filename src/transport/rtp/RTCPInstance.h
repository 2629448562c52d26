#pragma once
// RTCP (RFC 3550) for one media subsession of a receiving session: reads the
// server's compound packets, feeds sender reports into the RTP source's
// reception statistics, tells its owner of sender reports, receiver
// reports, BYE and APP packets (the server's notices), and sends receiver
// reports with a CNAME on the randomised schedule of RFC 3550, plus a BYE
// when it is deleted.
// Called only on the session's loop thread; the handlers run on it too.

#include <cstdint>

#include "transport/framework/Medium.h"
#include "transport/rtp/RTCPCompoundParser.h"
#include "transport/rtp/RTPInterface.h"

class Groupsock;
class OutPacketBuffer;
class RTCPMemberDatabase;
class RTPSink;
class RTPSource;

// clientData, the APP packet's 4-character name as a text, and two
// arguments that are always null and 0.
typedef void RTCPAppHandlerFunc(void* clientData, char const* name,
                                unsigned char* appDependentData, unsigned appDependentDataSize);

class RTCPInstance : public Medium {
public:
  static RTCPInstance* createNew(UsageEnvironment& env, Groupsock* RTCPgs,
                                 unsigned totSessionBW /* kbit/s */,
                                 unsigned char const* cname, RTPSink* sink,
                                 RTPSource* source, bool isSSMSource = false);
  static bool lookupByName(UsageEnvironment& env, char const* instanceName,
                           RTCPInstance*& resultInstance);

  unsigned numMembers() const;
  unsigned totSessionBW() const { return fTotSessionBW; }
  RTPSource* source() const { return fSource; }
  RTPInterface& rtcpInterface() { return fRTCPInterface; }

  // A BYE handler runs at most once; with handleActiveParticipantsOnly only
  // for a sender known to the source's reception statistics.
  void setByeHandler(TaskFunc* handlerTask, void* clientData,
                     bool handleActiveParticipantsOnly = true);
  void setSenderReportHandler(TaskFunc* handlerTask, void* clientData);
  void setReceiverReportHandler(TaskFunc* handlerTask, void* clientData);
  void setAppPacketHandler(RTCPAppHandlerFunc* handler, void* clientData);

  // Moves RTCP onto an interleaved channel of the RTSP connection.
  void setStreamSocket(int sockNum, unsigned char streamChannelId);
  void addStreamSocket(int sockNum, unsigned char streamChannelId);

  // A report followed by an APP packet with this 4-byte name.
  void sendAppPacket(char const* name);

  bool isRTCPInstance() const override;

  // Sub-packets ignored because their lengths did not fit.
  unsigned numBadPacketsDropped() const { return fNumBadPacketsDropped; }

  // Runs the handling of one received RTCP packet (as if it had been read
  // from the interface); the read handler calls it, tests may too.
  void processIncomingPacket(unsigned char const* packet, unsigned packetSize,
                             bool fromOurOwnHost);

  // Entry point for the member table's expiry.
  void removeSSRC(uint32_t ssrc, bool alsoRemoveStats);

protected:
  RTCPInstance(UsageEnvironment& env, Groupsock* RTCPgs, unsigned totSessionBW,
               unsigned char const* cname, RTPSink* sink, RTPSource* source,
               bool isSSMSource);
  ~RTCPInstance() override;

private:
  class IncomingPacketHandler;
  friend class IncomingPacketHandler;

  static constexpr unsigned maxRTCPPacketSize = 1450;
  static constexpr unsigned preferredRTCPPacketSize = 1000;
  static constexpr unsigned IP_UDP_HDR_SIZE = 28;

  enum { EVENT_UNKNOWN = 0, EVENT_REPORT = 1, EVENT_BYE = 2 };

  void addReport();
  void addRR();
  void enqueueReportBlocks();
  void addSDES();
  void addBYE();
  void sendBuiltPacket();

  static void incomingReportHandler(void* instance, int mask);
  void incomingReportHandler1();
  void onReceive(int typeOfPacket, unsigned totPacketSize, uint32_t ssrc);

  // RFC 3550 appendix A.7 hooks.
  void onExpire();
  static void onExpireTask(void* instance);
  double rtcpInterval() const;
  void schedule(double nextTime);
  void reschedule(double nextTime);
  void sendReport();
  void sendBYE();
  unsigned numSenders() const { return fSink != nullptr ? 1 : 0; }

  unsigned char* fInBuf;
  OutPacketBuffer* fOutBuf;
  RTPInterface fRTCPInterface;
  unsigned fTotSessionBW;
  RTPSink* fSink;
  RTPSource* fSource;
  bool fIsSSMSource;

  unsigned char fCNAME[2 + 255];  // tag, length, text
  unsigned fCNAMESize;

  RTCPMemberDatabase* fKnownMembers;
  unsigned fOutgoingReportCount = 1;

  double fAveRTCPSize = 0;
  bool fIsInitial = true;
  double fPrevReportTime;
  double fNextReportTime;
  int fPrevNumMembers = 0;

  unsigned fLastSentSize = 0;
  unsigned fLastReceivedSize = 0;
  uint32_t fLastReceivedSSRC = 0;
  int fTypeOfEvent = EVENT_UNKNOWN;
  int fTypeOfPacket = RTCPCompoundParser::PACKET_UNKNOWN_TYPE;
  bool fHaveJustSentPacket = false;
  unsigned fLastPacketSentSize = 0;

  unsigned fNumBadPacketsDropped = 0;
  // Points at a flag of the packet handling in progress, which the
  // destructor sets: a handler may delete the instance.
  bool* fDeletedFlag = nullptr;

  TaskFunc* fByeHandlerTask = nullptr;
  void* fByeHandlerClientData = nullptr;
  bool fByeHandleActiveParticipantsOnly = true;
  TaskFunc* fSRHandlerTask = nullptr;
  void* fSRHandlerClientData = nullptr;
  TaskFunc* fRRHandlerTask = nullptr;
  void* fRRHandlerClientData = nullptr;
  RTCPAppHandlerFunc* fAppHandlerTask = nullptr;
  void* fAppHandlerClientData = nullptr;
};
