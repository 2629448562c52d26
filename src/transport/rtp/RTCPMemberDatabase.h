#pragma once
// The participants an RTCP instance has heard from, each with the outgoing
// report count at which it was last heard; this participant counts as one.
// Called only on the session's loop thread.

#include <cstdint>
#include <unordered_map>

class RTCPInstance;

class RTCPMemberDatabase {
public:
  explicit RTCPMemberDatabase(RTCPInstance& ourRTCPInstance);
  RTCPMemberDatabase(RTCPMemberDatabase const&) = delete;
  RTCPMemberDatabase& operator=(RTCPMemberDatabase const&) = delete;

  unsigned numMembers() const { return fNumMembers; }
  bool isMember(uint32_t ssrc) const;
  // Records when the member was last heard; true when it is new.
  bool noteMembership(uint32_t ssrc, unsigned curTimeCount);
  // True when it was a member.
  bool remove(uint32_t ssrc);
  // Removes (through the instance, which also drops their reception
  // records) every member last heard before the given count.
  void reapOldMembers(unsigned threshold);

private:
  RTCPInstance& fOurRTCPInstance;
  unsigned fNumMembers = 1;
  std::unordered_map<uint32_t, unsigned> fTable;
};
