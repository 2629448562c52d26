/*
 * Prints each operand of a chained << to standard error through C stdio and returns the
 * environment so that the chain continues.
 */
#include "transport/eventloop/BasicUsageEnvironment.h"

#include <cerrno>
#include <cstdio>

BasicUsageEnvironment::BasicUsageEnvironment(TaskScheduler& taskScheduler) : BasicUsageEnvironment0(taskScheduler) {}

BasicUsageEnvironment::~BasicUsageEnvironment() = default;

BasicUsageEnvironment* BasicUsageEnvironment::createNew(TaskScheduler& taskScheduler) {
  return new BasicUsageEnvironment(taskScheduler);
}

// Reads the calling thread's errno, so ask before another library call changes it.
int BasicUsageEnvironment::getErrno() const { return errno; }

UsageEnvironment& BasicUsageEnvironment::operator<<(char const* str) {
  // A null string gets a placeholder because fputs needs a valid pointer.
  std::fputs(str == nullptr ? "(NULL)" : str, stderr);
  return *this;
}

UsageEnvironment& BasicUsageEnvironment::operator<<(int i) {
  std::fprintf(stderr, "%d", i);
  return *this;
}

UsageEnvironment& BasicUsageEnvironment::operator<<(unsigned u) {
  std::fprintf(stderr, "%u", u);
  return *this;
}

UsageEnvironment& BasicUsageEnvironment::operator<<(double d) {
  // Six decimals are printed: 0.5 appears as 0.500000.
  std::fprintf(stderr, "%f", d);
  return *this;
}

UsageEnvironment& BasicUsageEnvironment::operator<<(void* p) {
  std::fprintf(stderr, "%p", p);
  return *this;
}
