/*
 * Collects text and integers in one string, in the order written, so a test can compare the whole
 * output at once.
 */
#pragma once
// A usage environment for tests that keeps what is written to it.

#include <string>

#include "transport/eventloop/BasicUsageEnvironment.h"

class CapturingEnvironment : public BasicUsageEnvironment {
public:
  static CapturingEnvironment* createNew(TaskScheduler& scheduler) {
    return new CapturingEnvironment(scheduler);
  }

  // Operands of types not overridden here, such as double, still go to the base class when written
  // through a UsageEnvironment reference.
  UsageEnvironment& operator<<(char const* str) override {
    log += str;
    return *this;
  }
  UsageEnvironment& operator<<(int i) override {
    log += std::to_string(i);
    return *this;
  }
  UsageEnvironment& operator<<(unsigned u) override {
    log += std::to_string(u);
    return *this;
  }

  std::string log;

protected:
  explicit CapturingEnvironment(TaskScheduler& scheduler) : BasicUsageEnvironment(scheduler) {}
};
