/*
 * Appends RTCP packets in network byte order to one growing byte vector, so a chain of calls
 * yields a compound packet in the order of the calls. Each packet method but raw() writes a header
 * word whose low 16 bits hold the packet's length in 32-bit words minus one, then the body that
 * length promises. raw() adds bytes with no header or padding, which lets a test break the framing
 * on purpose.
 */
#pragma once
// Builds RTCP compound packets for tests and fuzz seeds.

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

class RtcpPacketBuilder {
public:
  RtcpPacketBuilder& senderReport(uint32_t ssrc, uint32_t ntpMSW, uint32_t ntpLSW,
                                  uint32_t rtpTimestamp, uint32_t packetCount,
                                  unsigned numBlocks = 0) {
    // The block count has five header bits, so numBlocks must not pass 31. Two blocks give length
    // 18: 7 fixed words plus 12, less one.
    word(0x80000000u | (numBlocks << 24) | (200u << 16) | (6 + 6 * numBlocks));
    word(ssrc);
    word(ntpMSW);
    word(ntpLSW);
    word(rtpTimestamp);
    word(packetCount);
    word(packetCount * 1000);  // octets
    blocks(numBlocks);
    return *this;
  }
  RtcpPacketBuilder& receiverReport(uint32_t ssrc, unsigned numBlocks = 0) {
    word(0x80000000u | (numBlocks << 24) | (201u << 16) | (1 + 6 * numBlocks));
    word(ssrc);
    blocks(numBlocks);
    return *this;
  }
  RtcpPacketBuilder& sdes(uint32_t ssrc, std::string const& cname) {
    unsigned itemSize = unsigned(2 + cname.size());
    // Gives 1 to 4 zeros, never none, as the item list must end in a zero byte: a 2-byte cname
    // makes a 4-byte item and gets 4 zeros, for a length field of 3.
    unsigned zeros = 4 - itemSize % 4;
    word(0x81000000u | (202u << 16) | ((4 + itemSize + zeros) / 4));
    word(ssrc);
    bytes_.push_back(1);
    bytes_.push_back(uint8_t(cname.size()));
    bytes_.insert(bytes_.end(), cname.begin(), cname.end());
    bytes_.insert(bytes_.end(), zeros, 0);
    return *this;
  }
  RtcpPacketBuilder& bye(uint32_t ssrc) {
    word(0x81000000u | (203u << 16) | 1);
    word(ssrc);
    return *this;
  }
  // name: up to 4 characters, padded with zero bytes.
  RtcpPacketBuilder& app(uint32_t ssrc, char const* name) {
    word(0x80000000u | (204u << 16) | 2);
    word(ssrc);
    uint8_t n[4] = {0, 0, 0, 0};
    std::memcpy(n, name, std::strlen(name) < 4 ? std::strlen(name) : 4);
    bytes_.insert(bytes_.end(), n, n + 4);
    return *this;
  }
  RtcpPacketBuilder& raw(std::initializer_list<uint8_t> b) {
    bytes_.insert(bytes_.end(), b);
    return *this;
  }

  uint8_t const* data() const { return bytes_.data(); }
  unsigned size() const { return unsigned(bytes_.size()); }
  std::vector<uint8_t> const& bytes() const { return bytes_; }

private:
  void word(uint32_t w) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes_.push_back(uint8_t(w >> shift));
  }
  void blocks(unsigned n) {
    for (unsigned i = 0; i < n * 6; ++i) word(0x01010101u * (i + 1));
  }
  std::vector<uint8_t> bytes_;
};
