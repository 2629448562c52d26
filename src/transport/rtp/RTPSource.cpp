/*
 * Finds RTP sources by name and sets up what they have in common: the RTP interface, an SSRC from
 * our_random32() and the statistics table, which the source owns until its destructor deletes it.
 */
#include "transport/rtp/RTPSource.h"

#include "transport/eventloop/LockedNetworkHelpers.h"

bool RTPSource::lookupByName(UsageEnvironment& env, char const* sourceName,
                             RTPSource*& resultSource) {
  resultSource = nullptr;
  MediaSource* source;
  if (!MediaSource::lookupByName(env, sourceName, source)) return false;
  // The static_cast below checks nothing at run time, so this test has to come first. On either
  // failure resultSource stays null.
  if (!source->isRTPSource()) {
    env.setResultMsg(sourceName, " is not a RTP source");
    return false;
  }
  resultSource = static_cast<RTPSource*>(source);
  return true;
}

RTPSource::RTPSource(UsageEnvironment& env, Groupsock* RTPgs, unsigned char rtpPayloadFormat,
                     uint32_t rtpTimestampFrequency)
    : FramedSource(env),
      fRTPInterface(this, RTPgs),
      fRTPPayloadFormat(rtpPayloadFormat),
      fTimestampFrequency(rtpTimestampFrequency),
      fSSRC(our_random32()),
      fReceptionStatsDB(new RTPReceptionStatsDB(this)) {}

RTPSource::~RTPSource() { delete fReceptionStatsDB; }

void RTPSource::getAttributes() const { envir().setResultMsg(""); }

bool RTPSource::isRTPSource() const { return true; }

bool RTPSource::hasBeenSynchronizedUsingRTCP() { return fCurPacketHasBeenSynchronizedUsingRTCP; }
