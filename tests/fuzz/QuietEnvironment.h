#pragma once
// An environment that drops every diagnostic, so fuzz runs are not slowed
// down (or flooded) by the messages a bad packet produces.

#include "transport/eventloop/BasicUsageEnvironment.h"

class QuietEnvironment : public BasicUsageEnvironment {
public:
  explicit QuietEnvironment(TaskScheduler& s) : BasicUsageEnvironment(s) {}
  UsageEnvironment& operator<<(char const*) override { return *this; }
  UsageEnvironment& operator<<(int) override { return *this; }
  UsageEnvironment& operator<<(unsigned) override { return *this; }
};
