#pragma once
// The usage environment of one producer: every piece of diagnostic output of
// the player's streaming objects goes to the handler's onLog, one call per
// operand; nothing is printed. Holds no lock of its own: output is written
// from whichever thread produces it and the handler serialises.
#include "transport/eventloop/BasicUsageEnvironment0.h"

namespace kestrova {
namespace media {

class MediaStreamHandler;

class AdaptiveUsageEnvironment : public BasicUsageEnvironment0 {
public:
  static AdaptiveUsageEnvironment* createNew(TaskScheduler& scheduler, MediaStreamHandler* handler);

  // Result codes are the engine's business; the environment ignores them.
  void setResultCode(int resultCode) override;
  int getErrno() const override;

  UsageEnvironment& operator<<(char const* str) override;
  UsageEnvironment& operator<<(int i) override;
  UsageEnvironment& operator<<(unsigned u) override;
  UsageEnvironment& operator<<(double d) override;
  UsageEnvironment& operator<<(void* p) override;

  // printf-style text, cut to 1022 characters, as one onLog call.
  void logFormat(const char* format, ...) __attribute__((format(printf, 2, 3)));

  MediaStreamHandler* handler() const { return handler_; }

protected:
  AdaptiveUsageEnvironment(TaskScheduler& scheduler, MediaStreamHandler* handler);
  ~AdaptiveUsageEnvironment() override;

private:
  void log(const char* text);
  // Formats one number into at most 255 characters and logs it.
  template <typename Number>
  UsageEnvironment& logNumber(const char* format, Number value);

  MediaStreamHandler* handler_;
};

}  // namespace media
}  // namespace kestrova
