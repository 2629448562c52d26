/*
 * Holds one stream of a session and builds its receiving chain. initiate creates the socket pair,
 * then the RTP source for the codec, then the RTCP instance that reports on that source; if a step
 * fails, deInitiate releases what exists. setDestinations has an effect only once the sockets
 * exist and serverPortNum is filled in, so it belongs after both. The format parameters kept from
 * the description configure the codec's source.
 */
#include "transport/session/MediaSubsession.h"

#include <arpa/inet.h>
#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "transport/framework/Groupsock.h"
#include "transport/framework/GroupsockHelper.h"
#include "transport/framework/TextHelpers.h"
#include "transport/framework/strDup.h"
#include "transport/session/H264VideoRTPSource.h"
#include "transport/session/JPEGVideoRTPSource.h"
#include "transport/session/MPEG1or2VideoRTPSource.h"
#include "transport/session/MPEG4ESVideoRTPSource.h"
#include "transport/session/MPEG4GenericRTPSource.h"
#include "transport/session/MediaSession.h"
#include "transport/session/SDPParser.h"
#include "transport/session/SimpleRTPSource.h"
#include "transport/rtp/RTCPInstance.h"

namespace {

using TextHelpers::lowerCase;

constexpr unsigned kTotalSessionBandwidthKbps = 500;
constexpr uint8_t kSocketTTL = 255;
// Ports handed out odd, or whose neighbour is taken, are held while looking
// further so the system does not offer them again; this bounds the search.
constexpr int kMaxPortPairAttempts = 64;

}  // namespace

// The strings are copied, so the parsed description may go away once the subsession exists.
MediaSubsession::MediaSubsession(MediaSession& parent, SDPMediaDescription const& d)
    : fParent(parent),
      fMediumName(strDup(d.mediumName.c_str())),
      fCodecName(copyOrNull(d.codecName)),
      fProtocolName(strDup(d.protocolName.c_str())),
      fControlPath(copyOrNull(d.controlPath)),
      fConnectionEndpointName(copyOrNull(d.connectionEndpointName)),
      fRTPPayloadFormat(d.rtpPayloadFormat),
      fRTPTimestampFrequency(d.rtpTimestampFrequency),
      fNumChannels(d.numChannels),
      fBandwidth(d.bandwidth),
      fPlayStartTime(d.playStartTime),
      fPlayEndTime(d.playEndTime),
      fClientPortNum(d.clientPortNum),
      fAttributes(d.formatParameters) {}

MediaSubsession::~MediaSubsession() {
  // Releases the RTCP instance, source and sockets while the subsession's other fields are still
  // intact.
  deInitiate();
  delete[] fMediumName;
  delete[] fCodecName;
  delete[] fProtocolName;
  delete[] fControlPath;
  delete[] fConnectionEndpointName;
  delete[] sessionId;
}

uint32_t MediaSubsession::connectionEndpointAddress() const {
  if (fConnectionEndpointName == nullptr) return 0;
  struct in_addr addr;
  // Accepts dotted IPv4 text only: a host name or an IPv6 address gives 0, as does a missing
  // endpoint, since no name lookup is made.
  if (inet_pton(AF_INET, fConnectionEndpointName, &addr) != 1) return 0;
  return addr.s_addr;
}

char const* MediaSubsession::attrVal_str(char const* name) const {
  if (name == nullptr) return nullptr;
  // The parser stores names in lower case, so the lookup must use the same form. The returned text
  // belongs to the map and lives no longer than its entry.
  auto it = fAttributes.find(lowerCase(name));
  return it == fAttributes.end() ? nullptr : it->second.c_str();
}

unsigned MediaSubsession::attrVal_unsigned(char const* name) const {
  char const* value = attrVal_str(name);
  if (value == nullptr) return 0;
  // Reads leading decimal digits, so "13" gives 13. Text without a number gives 0, which callers
  // cannot tell from an absent parameter.
  return static_cast<unsigned>(std::strtoul(value, nullptr, 10));
}

// Numeric only: "1" is true, while "0" and the word "true" are both false.
bool MediaSubsession::attrVal_bool(char const* name) const { return attrVal_unsigned(name) != 0; }

char const* MediaSubsession::fmtp_config() const {
  // Some servers name it "configuration".
  char const* config = attrVal_str("config");
  return config != nullptr ? config : attrVal_str("configuration");
}

bool MediaSubsession::createSocketPair() {
  UsageEnvironment& env = fParent.envir();
  // A unicast socket gets no destination until SETUP names the server's
  // ports (setDestinations); a multicast one joins its group.
  struct in_addr groupAddress;
  groupAddress.s_addr = connectionEndpointAddress();
  if (!IsMulticastAddress(groupAddress.s_addr)) groupAddress.s_addr = 0;

  // Only a multicast group fixes the port: a unicast description's port is
  // a suggestion, and honouring it would let a second player of the same
  // stream fail on a port the first one holds.
  if (fClientPortNum != 0 && IsMulticastAddress(groupAddress.s_addr)) {
    // Clearing the lowest bit makes the RTP port even: 5005 becomes 5004, and RTCP takes 5005.
    unsigned short rtpPort = static_cast<unsigned short>(fClientPortNum & ~1u);
    fRTPSocket = new Groupsock(env, groupAddress, Port(rtpPort), kSocketTTL);
    // The failed socket stays in its field; initiate calls deInitiate, which deletes it.
    if (fRTPSocket->socketNum() < 0) return false;
    fRTCPSocket = new Groupsock(env, groupAddress, Port(static_cast<portNumBits>(rtpPort + 1)), kSocketTTL);
    if (fRTCPSocket->socketNum() < 0) return false;
    fClientPortNum = rtpPort;
    return true;
  }

  // Sockets in this list stay open until the search ends, which keeps their ports occupied.
  std::vector<Groupsock*> held;
  bool found = false;
  for (int attempt = 0; attempt < kMaxPortPairAttempts && !found; ++attempt) {
    // Port 0 lets the system choose a free port.
    Groupsock* rtp = new Groupsock(env, groupAddress, Port(0), kSocketTTL);
    if (rtp->socketNum() < 0) {
      delete rtp;
      break;
    }
    unsigned short rtpPort = rtp->port().hostOrderNum();
    // RTP needs an even port with one above it. If the system offers 50001 it is held; if it then
    // offers 50002, RTCP is tried on 50003.
    if ((rtpPort & 1) != 0 || rtpPort == 0xFFFF) {
      held.push_back(rtp);
      continue;
    }
    Groupsock* rtcp = new Groupsock(env, groupAddress, Port(static_cast<portNumBits>(rtpPort + 1)), kSocketTTL);
    if (rtcp->socketNum() < 0) {
      delete rtcp;
      // Only the RTCP port was unavailable, so the RTP socket is held and the search goes on with
      // another port.
      held.push_back(rtp);
      continue;
    }
    // The fields are set only once both sockets work, so a failed search leaves them unchanged.
    fRTPSocket = rtp;
    fRTCPSocket = rtcp;
    fClientPortNum = rtpPort;
    found = true;
  }
  for (Groupsock* gs : held) delete gs;
  if (!found) {
    // Copied before the call that replaces the message, so that the cause can be appended to the
    // new text.
    std::string reason = env.getResultMsg();
    env.setResultMsg("Failed to create RTP and RTCP sockets on a port pair: ", reason.c_str());
  }
  return found;
}

bool MediaSubsession::createSourceObjects() {
  UsageEnvironment& env = fParent.envir();
  char const* codec = fCodecName;
  unsigned char pt = fRTPPayloadFormat;
  unsigned frequency = fRTPTimestampFrequency;
  // The comparison is exact and relies on the parser having put codec names in upper case. A null
  // codec must be ruled out before this point, as initiate does.
  if (std::strcmp(codec, "H264") == 0) {
    fRTPSource = H264VideoRTPSource::createNew(env, fRTPSocket, pt, frequency);
  } else if (std::strcmp(codec, "JPEG") == 0) {
    fRTPSource = JPEGVideoRTPSource::createNew(env, fRTPSocket, pt, frequency);
  } else if (std::strcmp(codec, "MP4V-ES") == 0) {
    fRTPSource = MPEG4ESVideoRTPSource::createNew(env, fRTPSocket, pt, frequency);
  } else if (std::strcmp(codec, "MPV") == 0) {
    fRTPSource = MPEG1or2VideoRTPSource::createNew(env, fRTPSocket, pt, frequency);
  } else if (std::strcmp(codec, "MPEG4-GENERIC") == 0) {
    fRTPSource = MPEG4GenericRTPSource::createNew(env, fRTPSocket, pt, frequency, fMediumName, fmtp_mode(),
                                                  fmtp_sizelength(), fmtp_indexlength(), fmtp_indexdeltalength());
  } else if (std::strcmp(codec, "PCMU") == 0 || std::strcmp(codec, "PCMA") == 0 ||
             std::strcmp(codec, "L16") == 0 || std::strcmp(codec, "L8") == 0) {
    // Gives, for example, "audio/PCMU" for medium "audio" and codec PCMU.
    std::string mimeType = std::string(fMediumName) + "/" + codec;
    fRTPSource = SimpleRTPSource::createNew(env, fRTPSocket, pt, frequency, mimeType.c_str(), 0, false);
  } else {
    env.setResultMsg("RTP payload format unknown or not supported");
    return false;
  }
  // Both fields point to the same object, so deInitiate closes it once and merely clears the
  // other.
  fReadSource = fRTPSource;
  return fRTPSource != nullptr;
}

bool MediaSubsession::initiate(int /*useSpecialRTPoffset*/) {
  // A read source marks an initiated subsession; a repeated call succeeds without creating
  // anything new.
  if (fReadSource != nullptr) return true;
  UsageEnvironment& env = fParent.envir();
  if (std::strcmp(fProtocolName, "RTP") != 0) {
    env.setResultMsg("Only RTP transport is supported, not ", fProtocolName);
    return false;
  }
  if (fCodecName == nullptr) {
    env.setResultMsg("Codec is unspecified");
    return false;
  }
  // The sockets come first because the source is created on the RTP socket.
  if (!createSocketPair() || !createSourceObjects()) {
    deInitiate();
    return false;
  }

  char cname[101];
  if (gethostname(cname, sizeof cname - 1) != 0) cname[0] = '\0';
  // gethostname may leave a truncated name without a terminator, so the last of the 101 bytes is
  // set here. If the call fails, the name is empty.
  cname[sizeof cname - 1] = '\0';
  fRTCPInstance = RTCPInstance::createNew(env, fRTCPSocket, kTotalSessionBandwidthKbps,
                                          reinterpret_cast<unsigned char const*>(cname), nullptr, fRTPSource);
  if (fRTCPInstance == nullptr) {
    deInitiate();
    return false;
  }
  return true;
}

void MediaSubsession::deInitiate() {
  // RTCP goes first: its BYE and its statistics refer to the source.
  Medium::close(fRTCPInstance);
  fRTCPInstance = nullptr;
  // The source is closed before the sockets it was created on are deleted. Clearing each pointer
  // lets initiate run again and keeps a later call from releasing an object twice.
  Medium::close(fRTPSource);
  fRTPSource = nullptr;
  fReadSource = nullptr;
  delete fRTPSocket;
  fRTPSocket = nullptr;
  delete fRTCPSocket;
  fRTCPSocket = nullptr;
}

void MediaSubsession::setDestinations(uint32_t defaultDestAddress) {
  struct in_addr destination;
  destination.s_addr = connectionEndpointAddress();
  // The description's or SETUP's endpoint wins over the default; if both are 0, the sockets keep
  // their current destination.
  if (destination.s_addr == 0) destination.s_addr = defaultDestAddress;
  if (destination.s_addr == 0) return;
  // A serverPortNum of 0 means that the port is not known yet.
  if (fRTPSocket != nullptr && serverPortNum != 0) {
    fRTPSocket->changeDestinationParameters(destination, Port(serverPortNum), kSocketTTL);
  }
  if (fRTCPSocket != nullptr && serverPortNum != 0) {
    // The server's RTCP port is taken to be the one above its RTP port: 6970 gives 6971.
    fRTCPSocket->changeDestinationParameters(destination, Port(static_cast<portNumBits>(serverPortNum + 1)),
                                             kSocketTTL);
  }
}
