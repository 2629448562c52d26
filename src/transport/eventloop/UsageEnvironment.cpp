/*
 * Holds the scheduler reference and the defaults of the environment interface. Both reclaim calls
 * delete the object itself, so it must come from new.
 */
#include "transport/eventloop/UsageEnvironment.h"

UsageEnvironment::UsageEnvironment(TaskScheduler& scheduler)
    : liveMediaPriv(nullptr), groupsockPriv(nullptr), fScheduler(scheduler) {}

UsageEnvironment::~UsageEnvironment() = default;

void UsageEnvironment::reclaim() {
  if (liveMediaPriv == nullptr && groupsockPriv == nullptr) delete this;
}

void UsageEnvironment::forceReclaim() { delete this; }

void UsageEnvironment::setResultCode(int /*resultCode*/) {}

std::string UsageEnvironment::getResultMsgCopy() const {
  char const* msg = getResultMsg();
  // A std::string must not be built from a null pointer.
  return msg == nullptr ? std::string() : std::string(msg);
}
