/*
 * Turns each operand into text and passes it to the handler at once, so a chain of several <<
 * becomes several onLog calls. Numbers are formatted by logNumber and printf-style text by
 * logFormat, each in a buffer on the caller's stack, and everything ends in log.
 */
#include "impl/producer/AdaptiveUsageEnvironment.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "impl/MediaStreamHandler.h"

namespace kestrova {
namespace media {

namespace {

const size_t kNumberBuffer = 256;
const size_t kFormatBuffer = 1023;

}  // namespace

AdaptiveUsageEnvironment* AdaptiveUsageEnvironment::createNew(TaskScheduler& scheduler,
                                                              MediaStreamHandler* handler) {
  return new AdaptiveUsageEnvironment(scheduler, handler);
}

AdaptiveUsageEnvironment::AdaptiveUsageEnvironment(TaskScheduler& scheduler, MediaStreamHandler* handler)
    : BasicUsageEnvironment0(scheduler), handler_(handler) {}

AdaptiveUsageEnvironment::~AdaptiveUsageEnvironment() {}

void AdaptiveUsageEnvironment::log(const char* text) {
  // Without a handler the text is dropped. Formatted text lives in the caller's stack buffer and
  // is gone once that caller returns.
  if (handler_ != nullptr) handler_->onLog(text);
}

void AdaptiveUsageEnvironment::setResultCode(int /*resultCode*/) {}

// errno belongs to the calling thread, so ask on the thread whose call failed, before another call
// overwrites it.
int AdaptiveUsageEnvironment::getErrno() const { return errno; }

UsageEnvironment& AdaptiveUsageEnvironment::operator<<(char const* str) {
  log(str != nullptr ? str : "(NULL)");
  return *this;
}

// The format must match Number, as each operator below ensures by pairing the two.
template <typename Number>
UsageEnvironment& AdaptiveUsageEnvironment::logNumber(const char* format, Number value) {
  char buffer[kNumberBuffer];
  // The bound matters for doubles: %f writes a value near 1e308 with over 300 digits, which is cut
  // here.
  snprintf(buffer, sizeof buffer, format, value);
  log(buffer);
  return *this;
}

UsageEnvironment& AdaptiveUsageEnvironment::operator<<(int i) { return logNumber("%d", i); }

UsageEnvironment& AdaptiveUsageEnvironment::operator<<(unsigned u) { return logNumber("%u", u); }

UsageEnvironment& AdaptiveUsageEnvironment::operator<<(double d) { return logNumber("%f", d); }

UsageEnvironment& AdaptiveUsageEnvironment::operator<<(void* p) { return logNumber("%p", p); }

void AdaptiveUsageEnvironment::logFormat(const char* format, ...) {
  char buffer[kFormatBuffer];
  va_list args;
  va_start(args, format);
  vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  log(buffer);
}

}  // namespace media
}  // namespace kestrova
