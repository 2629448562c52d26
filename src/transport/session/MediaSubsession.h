#pragma once
// One "m=" section of a media session: what the description says about the
// stream, the transport fields that SETUP and PLAY fill in, and, once
// initiated, the RTP and RTCP sockets, the codec's RTP source and the RTCP
// instance. Same thread as its session.

#include <cstdint>
#include <map>
#include <string>

class FramedSource;
class Groupsock;
class MediaSession;
class MediaSink;
class RTCPInstance;
class RTPSource;
struct SDPMediaDescription;

class MediaSubsession {
 public:
  MediaSession& parentSession() { return fParent; }
  MediaSession const& parentSession() const { return fParent; }

  char const* mediumName() const { return fMediumName; }
  char const* codecName() const { return fCodecName; }
  char const* protocolName() const { return fProtocolName; }  // "RTP" or "UDP"
  char const* controlPath() const { return fControlPath; }
  unsigned char rtpPayloadFormat() const { return fRTPPayloadFormat; }
  unsigned rtpTimestampFrequency() const { return fRTPTimestampFrequency; }
  unsigned numChannels() const { return fNumChannels; }
  unsigned bandwidth() const { return fBandwidth; }  // kbit/s, 0 when not given
  double playStartTime() const { return fPlayStartTime; }
  double playEndTime() const { return fPlayEndTime; }

  // Owned text (delete[]); the RTSP client replaces it from SETUP answers.
  char*& connectionEndpointName() { return fConnectionEndpointName; }
  char const* connectionEndpointName() const { return fConnectionEndpointName; }
  // The endpoint as an IPv4 address in network order; 0 when it is not one.
  uint32_t connectionEndpointAddress() const;

  unsigned short clientPortNum() const { return fClientPortNum; }  // host order
  void setClientPortNum(unsigned short portNum) { fClientPortNum = portNum; }

  // Format parameters of "a=fmtp" by (case-insensitive) name; null, 0 or
  // false when absent.
  char const* attrVal_str(char const* name) const;
  unsigned attrVal_unsigned(char const* name) const;
  bool attrVal_bool(char const* name) const;
  char const* fmtp_config() const;
  char const* fmtp_spropparametersets() const { return attrVal_str("sprop-parameter-sets"); }
  char const* fmtp_mode() const { return attrVal_str("mode"); }
  char const* fmtp_profilelevelid() const { return attrVal_str("profile-level-id"); }
  unsigned fmtp_sizelength() const { return attrVal_unsigned("sizelength"); }
  unsigned fmtp_indexlength() const { return attrVal_unsigned("indexlength"); }
  unsigned fmtp_indexdeltalength() const { return attrVal_unsigned("indexdeltalength"); }

  // Creates the RTP and RTCP sockets (an even port and the odd one above it;
  // for a multicast group the "m=" port), the codec's RTP source and the
  // RTCP instance. False with the result message set; nothing is left behind.
  // useSpecialRTPoffset is kept for the framework's interface; no codec
  // source here takes an offset.
  bool initiate(int useSpecialRTPoffset = -1);
  void deInitiate();
  // Sends RTCP (and RTP) to the server's ports at the endpoint address, or
  // at defaultDestAddress (network order) when there is no endpoint address.
  void setDestinations(uint32_t defaultDestAddress);

  FramedSource* readSource() const { return fReadSource; }
  RTPSource* rtpSource() const { return fRTPSource; }
  RTCPInstance* rtcpInstance() const { return fRTCPInstance; }
  Groupsock* rtpSocket() const { return fRTPSocket; }
  Groupsock* rtcpSocket() const { return fRTCPSocket; }

  float& scale() { return fScale; }
  float scale() const { return fScale; }

  // Fields the RTSP client fills in from SETUP and PLAY answers.
  char* sessionId = nullptr;          // owned (delete[])
  unsigned short serverPortNum = 0;   // host order
  unsigned char rtpChannelId = 0;
  unsigned char rtcpChannelId = 0;
  struct {
    uint32_t trackId = 0;
    uint16_t seqNum = 0;
    uint32_t timestamp = 0;
  } rtpInfo;

  // The sink the media engine plays this subsession into, and its own data.
  MediaSink* sink = nullptr;
  void* miscPtr = nullptr;

 private:
  friend class MediaSession;
  friend class MediaSubsessionIterator;
  MediaSubsession(MediaSession& parent, SDPMediaDescription const& description);
  ~MediaSubsession();
  MediaSubsession(MediaSubsession const&) = delete;
  MediaSubsession& operator=(MediaSubsession const&) = delete;

  bool createSourceObjects();
  bool createSocketPair();

  MediaSession& fParent;
  MediaSubsession* fNext = nullptr;

  char* fMediumName;
  char* fCodecName;
  char* fProtocolName;
  char* fControlPath;
  char* fConnectionEndpointName;
  unsigned char fRTPPayloadFormat;
  unsigned fRTPTimestampFrequency;
  unsigned fNumChannels;
  unsigned fBandwidth;
  double fPlayStartTime;
  double fPlayEndTime;
  unsigned short fClientPortNum;
  std::map<std::string, std::string> fAttributes;
  float fScale = 1.0f;

  Groupsock* fRTPSocket = nullptr;
  Groupsock* fRTCPSocket = nullptr;
  RTPSource* fRTPSource = nullptr;
  FramedSource* fReadSource = nullptr;
  RTCPInstance* fRTCPInstance = nullptr;
};
