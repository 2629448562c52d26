/*
 * Keeps a table from SSRC to the report count at which it was last heard, with a member count that
 * starts at one for ourselves.
 */
#include "transport/rtp/RTCPMemberDatabase.h"

#include <vector>

#include "transport/rtp/RTCPInstance.h"

RTCPMemberDatabase::RTCPMemberDatabase(RTCPInstance& ourRTCPInstance)
    : fOurRTCPInstance(ourRTCPInstance) {}

bool RTCPMemberDatabase::isMember(uint32_t ssrc) const { return fTable.count(ssrc) != 0; }

bool RTCPMemberDatabase::noteMembership(uint32_t ssrc, unsigned curTimeCount) {
  // A known member only has its count refreshed, which keeps it from being reaped.
  auto inserted = fTable.insert_or_assign(ssrc, curTimeCount);
  if (inserted.second) ++fNumMembers;
  return inserted.second;
}

bool RTCPMemberDatabase::remove(uint32_t ssrc) {
  if (fTable.erase(ssrc) == 0) return false;
  if (fNumMembers > 0) --fNumMembers;
  return true;
}

void RTCPMemberDatabase::reapOldMembers(unsigned threshold) {
  // Collected first, because removeSSRC erases from fTable and would invalidate the loop's
  // iterator.
  std::vector<uint32_t> stale;
  for (auto const& member : fTable) {
    if (member.second < threshold) stale.push_back(member.first);
  }
  for (uint32_t ssrc : stale) fOurRTCPInstance.removeSSRC(ssrc, true);
}
