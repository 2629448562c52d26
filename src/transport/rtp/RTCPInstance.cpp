/*
 * Runs the RTCP side of a session on two inputs, received packets and a timer. A received packet
 * goes from the interface through the compound parser into IncomingPacketHandler, which updates
 * reception statistics and calls the owner's callbacks; onReceive then adjusts the member table,
 * the average packet size and the next report time. The timer path goes through onExpire, which
 * either sends a report or waits longer. Outgoing packets are built piece by piece in fOutBuf and
 * leave through sendBuiltPacket, which also records what echo detection and member expiry need.
 * Callbacks may delete the instance, so packet handling checks a flag before touching members
 * again.
 */
#include "transport/rtp/RTCPInstance.h"

#include <cstring>
#include <sys/time.h>
#include <vector>

#include "transport/framework/Groupsock.h"
#include "transport/framework/OutPacketBuffer.h"
#include "transport/eventloop/LockedNetworkHelpers.h"
#include "transport/eventloop/MonotonicDeadline.h"
#include "transport/rtp/RTCPMemberDatabase.h"
#include "transport/rtp/RTPSource.h"

namespace {

// Report times run on the monotonic clock: a wall clock set back must not
// put the next report off by as much.
double dTimeNow() { return MonotonicDeadline::nowMicroseconds() / 1000000.0; }

constexpr unsigned RTCP_PT_RR = 201;
constexpr unsigned RTCP_PT_SDES = 202;
constexpr unsigned RTCP_PT_BYE = 203;
constexpr unsigned RTCP_PT_APP = 204;
constexpr unsigned RTCP_SDES_CNAME = 1;
constexpr unsigned MAX_REPORT_BLOCKS = 31;  // what the 5-bit count can say

}  // namespace

// Receives what the compound-packet walk finds and acts on it.
class RTCPInstance::IncomingPacketHandler : public RTCPCompoundParser::Handler {
public:
  IncomingPacketHandler(RTCPInstance& instance, bool& deleted)
      : fInstance(instance), fDeleted(deleted) {}

  bool onSenderReport(RTCPCompoundParser::SenderReport const& report) override {
    // The statistics are updated before the callback, so a handler that looks at them already sees
    // this report.
    if (fInstance.fSource != nullptr)
      fInstance.fSource->receptionStatsDB().noteIncomingSR(
          report.SSRC, report.ntpTimestampMSW, report.ntpTimestampLSW, report.rtpTimestamp,
          report.packetCount, report.octetCount);
    if (fInstance.fSRHandlerTask != nullptr)
      (*fInstance.fSRHandlerTask)(fInstance.fSRHandlerClientData);
    return !fDeleted;
  }

  // A receiving session has no sink whose sending these blocks are about.
  bool onReportBlocks(uint32_t, uint8_t const*, unsigned) override { return true; }

  bool onReceiverReport(uint32_t) override {
    if (fInstance.fRRHandlerTask != nullptr)
      (*fInstance.fRRHandlerTask)(fInstance.fRRHandlerClientData);
    return !fDeleted;
  }

  bool onBye(uint32_t senderSSRC) override {
    // A local copy is needed because the member is cleared before the call, and after the call the
    // instance may no longer exist.
    TaskFunc* byeHandler = fInstance.fByeHandlerTask;
    if (byeHandler == nullptr) return true;
    bool known = fInstance.fSource != nullptr &&
                 fInstance.fSource->receptionStatsDB().lookup(senderSSRC) != nullptr;
    // An ignored BYE leaves the handler armed for a later one. Without a source no sender counts
    // as known, so the handler can then run only if it was set for all participants.
    if (fInstance.fByeHandleActiveParticipantsOnly && !known) return true;
    // Cleared first: the handler runs at most once.
    fInstance.fByeHandlerTask = nullptr;
    (*byeHandler)(fInstance.fByeHandlerClientData);
    return !fDeleted;
  }

  bool onApp(uint32_t, char const* name) override {
    if (fInstance.fAppHandlerTask != nullptr)
      (*fInstance.fAppHandlerTask)(fInstance.fAppHandlerClientData, name, nullptr, 0);
    return !fDeleted;
  }

private:
  RTCPInstance& fInstance;
  // Refers to a local of processIncomingPacket, not to a member, so it can still be read after a
  // callback has deleted the instance. Returning false then stops the parser before it reads on in
  // fInBuf, which the destructor has freed.
  bool& fDeleted;
};

RTCPInstance* RTCPInstance::createNew(UsageEnvironment& env, Groupsock* RTCPgs,
                                      unsigned totSessionBW, unsigned char const* cname,
                                      RTPSink* sink, RTPSource* source, bool isSSMSource) {
  return new RTCPInstance(env, RTCPgs, totSessionBW, cname, sink, source, isSSMSource);
}

bool RTCPInstance::lookupByName(UsageEnvironment& env, char const* instanceName,
                                RTCPInstance*& resultInstance) {
  resultInstance = nullptr;
  Medium* medium;
  if (!Medium::lookupByName(env, instanceName, medium)) return false;
  // The name table holds media of several kinds, so the kind is checked before the downcast; on
  // failure the result stays null.
  if (!medium->isRTCPInstance()) {
    env.setResultMsg(instanceName, " is not a RTCP instance");
    return false;
  }
  resultInstance = static_cast<RTCPInstance*>(medium);
  return true;
}

RTCPInstance::RTCPInstance(UsageEnvironment& env, Groupsock* RTCPgs, unsigned totSessionBW,
                           unsigned char const* cname, RTPSink* sink, RTPSource* source,
                           bool isSSMSource)
    : Medium(env),
      fInBuf(new unsigned char[maxRTCPPacketSize]),
      // The limit goes to this buffer alone; other sessions' buffers keep theirs.
      fOutBuf(new OutPacketBuffer(preferredRTCPPacketSize, maxRTCPPacketSize, maxRTCPPacketSize)),
      fRTCPInterface(this, RTCPgs),
      fTotSessionBW(totSessionBW),
      fSink(sink),
      fSource(source),
      fIsSSMSource(isSSMSource),
      fKnownMembers(new RTCPMemberDatabase(*this)) {
  size_t cnameLength = cname != nullptr ? std::strlen(reinterpret_cast<char const*>(cname)) : 0;
  // The SDES item stores its length in one byte, so a longer name is cut to 255 characters, which
  // is also all that fCNAME has room for after its two header bytes.
  if (cnameLength > 255) cnameLength = 255;
  fCNAME[0] = RTCP_SDES_CNAME;
  fCNAME[1] = static_cast<unsigned char>(cnameLength);
  if (cnameLength > 0) std::memcpy(&fCNAME[2], cname, cnameLength);
  fCNAMESize = unsigned(2 + cnameLength);

  // With the previous report set to now, the onExpire call below finds the next one still ahead
  // and only arms the timer. The average size starts at 0, so the 2.5 second minimum applies and
  // the first expiry comes about 1.0 to 3.1 seconds from now.
  fPrevReportTime = fNextReportTime = dTimeNow();

  fRTCPInterface.startNetworkReading(&incomingReportHandler);
  // Must be set before onExpire, which arms no timer for any other event type.
  fTypeOfEvent = EVENT_REPORT;
  onExpire();
}

RTCPInstance::~RTCPInstance() {
  // Tells a processIncomingPacket call further up the stack that its instance is gone.
  if (fDeletedFlag != nullptr) *fDeletedFlag = true;
  fRTCPInterface.stopNetworkReading();
  fTypeOfEvent = EVENT_BYE;
  // The BYE must go out before the deletes: it is built in fOutBuf, and sendBuiltPacket may expire
  // entries in fKnownMembers. It also reads fSource, so the source has to outlive this instance.
  sendBYE();
  delete fKnownMembers;
  delete fOutBuf;
  delete[] fInBuf;
}

bool RTCPInstance::isRTCPInstance() const { return true; }

unsigned RTCPInstance::numMembers() const {
  return fKnownMembers != nullptr ? fKnownMembers->numMembers() : 0;
}

void RTCPInstance::setByeHandler(TaskFunc* handlerTask, void* clientData,
                                 bool handleActiveParticipantsOnly) {
  fByeHandlerTask = handlerTask;
  fByeHandlerClientData = clientData;
  fByeHandleActiveParticipantsOnly = handleActiveParticipantsOnly;
}

void RTCPInstance::setSenderReportHandler(TaskFunc* handlerTask, void* clientData) {
  fSRHandlerTask = handlerTask;
  fSRHandlerClientData = clientData;
}

void RTCPInstance::setReceiverReportHandler(TaskFunc* handlerTask, void* clientData) {
  fRRHandlerTask = handlerTask;
  fRRHandlerClientData = clientData;
}

void RTCPInstance::setAppPacketHandler(RTCPAppHandlerFunc* handler, void* clientData) {
  fAppHandlerTask = handler;
  fAppHandlerClientData = clientData;
}

void RTCPInstance::setStreamSocket(int sockNum, unsigned char streamChannelId) {
  // Reading stops while the old transport is still in place and starts again afterwards, so the
  // handler is registered for the new channel and no longer for the UDP socket.
  fRTCPInterface.stopNetworkReading();
  fRTCPInterface.setStreamSocket(sockNum, streamChannelId);
  fRTCPInterface.startNetworkReading(&incomingReportHandler);
}

void RTCPInstance::addStreamSocket(int sockNum, unsigned char streamChannelId) {
  fRTCPInterface.addStreamSocket(sockNum, streamChannelId);
  fRTCPInterface.startNetworkReading(&incomingReportHandler);
}

void RTCPInstance::removeSSRC(uint32_t ssrc, bool alsoRemoveStats) {
  fKnownMembers->remove(ssrc);
  // The flag lets a caller forget the member but keep its reception record.
  if (alsoRemoveStats && fSource != nullptr) fSource->receptionStatsDB().removeRecord(ssrc);
}

void RTCPInstance::incomingReportHandler(void* instance, int /*mask*/) {
  static_cast<RTCPInstance*>(instance)->incomingReportHandler1();
}

void RTCPInstance::incomingReportHandler1() {
  unsigned packetSize = 0;
  struct sockaddr_in fromAddress;
  std::memset(&fromAddress, 0, sizeof fromAddress);
  if (!fRTCPInterface.handleRead(fInBuf, maxRTCPPacketSize, packetSize, fromAddress) ||
      packetSize == 0)
    return;
  // An instance without a Groupsock has no UDP loopback to detect.
  bool fromOurOwnHost = fRTCPInterface.gs() != nullptr &&
                        fRTCPInterface.gs()->wasLoopedBackFromUs(envir(), fromAddress);
  processIncomingPacket(fInBuf, packetSize, fromOurOwnHost);
}

void RTCPInstance::processIncomingPacket(unsigned char const* packet, unsigned packetSize,
                                         bool fromOurOwnHost) {
  // An echo is recognised by its size matching the last packet sent. Clearing the flag means that
  // one send suppresses at most one received packet.
  if (fromOurOwnHost && fHaveJustSentPacket && fLastPacketSentSize == packetSize) {
    fHaveJustSentPacket = false;  // our own report, looped back
    return;
  }
  if (fIsSSMSource) {
    // As the distribution source of a single-source group, pass it on.
    fRTCPInterface.sendPacket(const_cast<unsigned char*>(packet), packetSize);
    // The forwarded copy may be looped back as well; recording it here keeps that echo from being
    // forwarded again.
    fHaveJustSentPacket = true;
    fLastPacketSentSize = packetSize;
  }

  // Handling can nest when a callback feeds in another packet. Each level has its own flag, and
  // the outer pointer is kept so that it can be restored or told of the deletion.
  bool deleted = false;
  bool* outerDeletedFlag = fDeletedFlag;
  fDeletedFlag = &deleted;
  IncomingPacketHandler handler(*this, deleted);
  RTCPCompoundParser::Result result = RTCPCompoundParser::parse(packet, packetSize, handler);
  if (deleted) {
    // Only locals may be used from here on. Passing the news outward lets each enclosing level
    // stop too.
    if (outerDeletedFlag != nullptr) *outerDeletedFlag = true;
    return;
  }
  fDeletedFlag = outerDeletedFlag;

  if (!result.wholePacketValid) {
    // A walk ended by a handler is not the packet's fault and is not counted as bad.
    if (!result.stopped) ++fNumBadPacketsDropped;
    return;
  }
  fTypeOfPacket = result.typeOfPacket;
  // The IP and UDP headers are included because the bandwidth share in rtcpInterval is meant to
  // cover them; sendBuiltPacket counts sent packets the same way.
  fLastReceivedSize = packetSize + IP_UDP_HDR_SIZE;
  fLastReceivedSSRC = result.reportSenderSSRC;
  onReceive(fTypeOfPacket, fLastReceivedSize, fLastReceivedSSRC);
}

void RTCPInstance::onReceive(int typeOfPacket, unsigned totPacketSize, uint32_t ssrc) {
  fTypeOfPacket = typeOfPacket;
  fLastReceivedSize = totPacketSize;
  fLastReceivedSSRC = ssrc;

  if (typeOfPacket == RTCPCompoundParser::PACKET_RTCP_REPORT) {
    fKnownMembers->noteMembership(ssrc, fOutgoingReportCount);
    // A moving average in which the new packet weighs one sixteenth. With an average of 100, a
    // 260-byte packet gives 16.25 + 93.75 = 110.
    fAveRTCPSize = totPacketSize / 16.0 + 15.0 / 16.0 * fAveRTCPSize;
  } else if (typeOfPacket == RTCPCompoundParser::PACKET_BYE) {
    fAveRTCPSize = totPacketSize / 16.0 + 15.0 / 16.0 * fAveRTCPSize;
    if (fTypeOfEvent == EVENT_REPORT) {
      if (!fKnownMembers->noteMembership(ssrc, fOutgoingReportCount)) removeSSRC(ssrc, true);
      int members = int(numMembers());
      if (members < fPrevNumMembers && fPrevNumMembers > 0) {
        // Fewer members: bring the next report forward (RFC 3550, 6.3.4).
        double now = dTimeNow();
        // Both distances from now shrink by the same ratio. Going from 4 members to 3, a report
        // due in 8 seconds comes in 6, and a last report 4 seconds ago counts as 3 seconds ago.
        double ratio = double(members) / fPrevNumMembers;
        fNextReportTime = now + ratio * (fNextReportTime - now);
        fPrevReportTime = now - ratio * (now - fPrevReportTime);
        reschedule(fNextReportTime);
        fPrevNumMembers = members;
      }
    }
  }
}

double RTCPInstance::rtcpInterval() const {
  double const minTime = fIsInitial ? 2.5 : 5.0;
  double const senderBandwidthFraction = 0.25;
  double const receiverBandwidthFraction = 1 - senderBandwidthFraction;
  double const compensation = 2.71828 - 1.5;  // for the randomisation's bias

  double rtcpBandwidth = 0.05 * fTotSessionBW * 1024 / 8;  // bytes per second
  double n = numMembers();
  double senders = numSenders();
  bool weSent = fSink != nullptr;
  // While senders are at most a quarter of the members, they share a quarter of the bandwidth and
  // receivers the rest, each group counting only its own members. With more senders than that,
  // everyone shares the whole.
  if (senders <= n * senderBandwidthFraction) {
    if (weSent) {
      rtcpBandwidth *= senderBandwidthFraction;
      n = senders;
    } else {
      rtcpBandwidth *= receiverBandwidthFraction;
      n -= senders;
    }
  }
  // Zero bandwidth would divide by zero; the minimum interval takes over instead.
  double t = rtcpBandwidth > 0 ? fAveRTCPSize * n / rtcpBandwidth : 0;
  if (t < minTime) t = minTime;
  double random = (our_random() & 0x3FFFFFFF) / 1073741824.0;
  // The random value lies in [0, 1), so the factor runs from about 0.41 to 1.23: a 5 second
  // interval becomes 2.05 to 6.16 seconds. The spread keeps participants from reporting in step.
  return t * (random + 0.5) / compensation;
}

void RTCPInstance::onExpireTask(void* instance) {
  RTCPInstance* rtcp = static_cast<RTCPInstance*>(instance);
  // Cleared so that a later reschedule does not try to cancel a task that has already run.
  rtcp->nextTask() = nullptr;  // this task has run
  rtcp->onExpire();
}

void RTCPInstance::onExpire() {
  if (fTypeOfEvent == EVENT_REPORT) {
    double now = dTimeNow();
    // The interval is drawn afresh at expiry, using the current member count and average size. If
    // the timer fired 3 seconds after the last report and the new draw is 5, nothing is sent and
    // the timer is set for the remaining 2 seconds.
    double t = rtcpInterval();
    double nextTime = fPrevReportTime + t;
    if (nextTime <= now) {
      sendReport();
      fAveRTCPSize = fLastSentSize / 16.0 + 15.0 / 16.0 * fAveRTCPSize;
      fPrevReportTime = now;
      // Computed while fIsInitial is still set, so the wait after the first report also uses the
      // shorter minimum; the next expiry checks it against the 5 second one.
      schedule(now + rtcpInterval());
      fIsInitial = false;
    } else {
      schedule(nextTime);
    }
  }
  // The baseline for onReceive, which brings the report forward only when the count has dropped
  // below this.
  fPrevNumMembers = int(numMembers());
}

void RTCPInstance::schedule(double nextTime) {
  fNextReportTime = nextTime;
  double delay = (nextTime - dTimeNow()) * 1000000.0;
  nextTask() = envir().taskScheduler().scheduleDelayedTask(int64_t(int(delay)), &onExpireTask, this);
}

void RTCPInstance::reschedule(double nextTime) {
  // The pending task has to go before schedule overwrites its token, or two timers would run side
  // by side.
  envir().taskScheduler().unscheduleDelayedTask(nextTask());
  schedule(nextTime);
}

void RTCPInstance::sendReport() {
  addReport();
  addSDES();
  sendBuiltPacket();
}

void RTCPInstance::sendBYE() {
  addReport();
  addSDES();
  addBYE();
  sendBuiltPacket();
}

void RTCPInstance::sendAppPacket(char const* name) {
  addReport();
  addSDES();
  // The length field counts 32-bit words less one: header, SSRC and name make 3 words, so it is 2.
  fOutBuf->enqueueWord(0x80000000u | (RTCP_PT_APP << 16) | 2);
  fOutBuf->enqueueWord(fSource != nullptr ? fSource->SSRC() : 0);
  unsigned char nameBytes[4] = {0, 0, 0, 0};
  // Shorter names are padded with zero bytes, longer ones cut to four, and a null name is sent as
  // four zeros.
  for (unsigned i = 0; i < 4 && name != nullptr && name[i] != '\0'; ++i)
    nameBytes[i] = static_cast<unsigned char>(name[i]);
  fOutBuf->enqueue(nameBytes, 4);
  sendBuiltPacket();
}

void RTCPInstance::addReport() {
  // A sending session (with a sink) would add a sender report here; the
  // receiving sessions of this kit have none.
  if (fSink == nullptr && fSource != nullptr) addRR();
}

void RTCPInstance::addRR() {
  RTPReceptionStatsDB& allStats = fSource->receptionStatsDB();
  std::vector<RTPReceptionStats*> active;
  RTPReceptionStatsDB::Iterator iterator(allStats);
  while (RTPReceptionStats* stats = iterator.next(false)) {
    // Sources beyond the 31st get no block in this report, because the header could not count
    // them.
    if (active.size() < MAX_REPORT_BLOCKS) active.push_back(stats);
  }
  unsigned numReportingSources = unsigned(active.size());
  // Each block takes 6 words and the SSRC one, with the header word itself left out. Two sources
  // give a length of 13 and the word 0x82C9000D; with no sources the report is just these 8 bytes.
  fOutBuf->enqueueWord(0x80000000u | (numReportingSources << 24) | (RTCP_PT_RR << 16) |
                       (1 + 6 * numReportingSources));
  fOutBuf->enqueueWord(fSource->SSRC());

  for (RTPReceptionStats* stats : active) {
    fOutBuf->enqueueWord(stats->SSRC());

    unsigned highestExtSeqNumReceived = stats->highestExtSeqNumReceived();
    unsigned totNumExpected = highestExtSeqNumReceived - stats->baseExtSeqNumReceived();
    // Duplicates can make received exceed expected, so the difference is read as signed. The
    // result must fit 24 bits, since the loss fraction shares its word: -3 becomes 0xFFFFFD.
    int totNumLost = int(totNumExpected - stats->totNumPacketsReceived());
    if (totNumLost > 0x007FFFFF)
      totNumLost = 0x007FFFFF;
    else if (totNumLost < -0x00800000)
      totNumLost = 0x00800000;  // the most negative 24-bit value
    else
      totNumLost &= 0x00FFFFFF;

    unsigned numExpectedSinceLastReset = highestExtSeqNumReceived - stats->lastResetExtSeqNumReceived();
    int numLostSinceLastReset = int(numExpectedSinceLastReset - stats->numPacketsReceivedSinceLastReset());
    unsigned char lossFraction = 0;
    if (numExpectedSinceLastReset != 0 && numLostSinceLastReset > 0)
      lossFraction = static_cast<unsigned char>((uint64_t(numLostSinceLastReset) << 8) / numExpectedSinceLastReset);
    fOutBuf->enqueueWord((uint32_t(lossFraction) << 24) | uint32_t(totNumLost));
    fOutBuf->enqueueWord(highestExtSeqNumReceived);
    fOutBuf->enqueueWord(stats->jitter());

    unsigned NTPmsw = stats->lastReceivedSR_NTPmsw();
    unsigned NTPlsw = stats->lastReceivedSR_NTPlsw();
    // The middle 32 bits of the 64-bit NTP time: 0x83AA7E80 and 0x40000000 give 0x7E804000. Zero
    // stands for no sender report yet, and the delay below then stays 0 too.
    unsigned LSR = ((NTPmsw & 0xFFFF) << 16) | (NTPlsw >> 16);
    fOutBuf->enqueueWord(LSR);

    uint32_t DLSR = 0;
    if (LSR != 0) {
      struct timeval const& lsrTime = stats->lastReceivedSR_time();
      struct timeval now;
      gettimeofday(&now, nullptr);
      long seconds = now.tv_sec - lsrTime.tv_sec;
      long micros = now.tv_usec - lsrTime.tv_usec;
      if (micros < 0) {
        micros += 1000000;
        --seconds;
      }
      // The delay is in units of 1/65536 second; 2048/31250 turns microseconds into those units
      // and 15625 rounds. From 8.7 to 10.2 seconds the borrow gives 1 second and 500000
      // microseconds, hence 0x00018000.
      DLSR = (uint32_t(seconds) << 16) | uint32_t(((micros * 2048) + 15625) / 31250);
    }
    fOutBuf->enqueueWord(DLSR);
  }
  // Comes after the loop because the blocks read the counters kept since the last reset. An APP
  // packet or BYE carries a report too, so it also starts a new counting period.
  allStats.reset();
}

void RTCPInstance::addSDES() {
  // Yields 1 to 4, never 0, because the item list needs at least one zero byte to end it. A
  // 10-character name makes 12 bytes, gets 4 zeros and a length of 5 words; a 5-character name
  // makes 7 bytes, gets 1 zero and a length of 3.
  unsigned numZeroBytes = 4 - (fCNAMESize % 4);  // the end item and padding
  unsigned numWords = (4 + fCNAMESize + numZeroBytes) / 4;
  fOutBuf->enqueueWord(0x81000000u | (RTCP_PT_SDES << 16) | numWords);
  uint32_t ssrc = fSource != nullptr ? fSource->SSRC() : 0;
  fOutBuf->enqueueWord(ssrc);
  fOutBuf->enqueue(fCNAME, fCNAMESize);
  unsigned char const zeros[4] = {0, 0, 0, 0};
  fOutBuf->enqueue(zeros, numZeroBytes);
}

void RTCPInstance::addBYE() {
  fOutBuf->enqueueWord(0x81000000u | (RTCP_PT_BYE << 16) | 1);
  fOutBuf->enqueueWord(fSource != nullptr ? fSource->SSRC() : 0);
}

void RTCPInstance::sendBuiltPacket() {
  unsigned reportSize = fOutBuf->curPacketSize();
  fRTCPInterface.sendPacket(fOutBuf->packet(), reportSize);
  // Empties the buffer for the next packet; otherwise that one would be appended to this.
  fOutBuf->resetOffset();
  fLastSentSize = IP_UDP_HDR_SIZE + reportSize;
  fHaveJustSentPacket = true;
  // Kept without the header bytes, unlike fLastSentSize, because it is compared with the size of a
  // received payload.
  fLastPacketSentSize = reportSize;

  // Every fifth packet sent, members not heard from lately are dropped. At count 10 those last
  // heard before count 5 go; at count 5 the threshold is 0 and nobody does.
  if (++fOutgoingReportCount % 5 == 0)
    fKnownMembers->reapOldMembers(fOutgoingReportCount - 5);
}
