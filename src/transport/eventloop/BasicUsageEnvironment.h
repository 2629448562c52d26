#pragma once
// An environment whose stream-style output goes to standard error.
// Any thread may write; each operand is one write.

#include "transport/eventloop/BasicUsageEnvironment0.h"

class BasicUsageEnvironment : public BasicUsageEnvironment0 {
 public:
  static BasicUsageEnvironment* createNew(TaskScheduler& taskScheduler);

  int getErrno() const override;

  UsageEnvironment& operator<<(char const* str) override;
  UsageEnvironment& operator<<(int i) override;
  UsageEnvironment& operator<<(unsigned u) override;
  UsageEnvironment& operator<<(double d) override;
  UsageEnvironment& operator<<(void* p) override;

 protected:
  explicit BasicUsageEnvironment(TaskScheduler& taskScheduler);
  ~BasicUsageEnvironment() override;
};
