#pragma once
// The result message of an environment: at most 999 characters in a
// 1000-character buffer. Setting, appending and copying take a mutex held only
// for the copy, so any thread of a player may set it and read it while others
// write. getResultMsg hands out a copy kept per calling thread, valid until
// that thread's next getResultMsg; getResultMsgCopy one of the caller's own.

#include <mutex>
#include <string>

#include "transport/eventloop/UsageEnvironment.h"

class BasicUsageEnvironment0 : public UsageEnvironment {
 public:
  MsgString getResultMsg() const override;
  void setResultMsg(MsgString msg) override;
  void setResultMsg(MsgString msg1, MsgString msg2) override;
  void setResultMsg(MsgString msg1, MsgString msg2, MsgString msg3) override;
  void setResultErrMsg(MsgString msg) override;
  void appendToResultMsg(MsgString msg) override;
  void reportBackgroundError() override;
  std::string getResultMsgCopy() const override;

 protected:
  explicit BasicUsageEnvironment0(TaskScheduler& taskScheduler);
  ~BasicUsageEnvironment0() override;

 private:
  static constexpr unsigned kResultMsgBufferMax = 1000;

  // Replaces the text by the pieces joined (null pieces count as empty),
  // keeping what fits. The pieces may point into the buffer itself.
  void storeResultMsg(MsgString const* pieces, unsigned count, bool append);

  mutable std::mutex fResultMsgMutex;
  char fResultMsgBuffer[kResultMsgBufferMax];
};
