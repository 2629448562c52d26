#pragma once
// The object through which every streaming object reaches its scheduler,
// leaves the reason of a failure (the result message) and writes diagnostics.
// The result-message operations may be called from any thread of a player;
// the output operators from whichever thread writes.

#include <string>

#include "transport/eventloop/TaskScheduler.h"

typedef bool Boolean;

class UsageEnvironment {
 public:
  typedef char const* MsgString;

  // Deletes the environment when the framework keeps no table in it.
  void reclaim();
  // Deletes the environment whatever it still holds; the owner calls it once
  // every object of the session is closed.
  void forceReclaim();

  TaskScheduler& taskScheduler() const { return fScheduler; }

  // Result message: the reason of the last failure (or the last created name).
  virtual MsgString getResultMsg() const = 0;
  virtual void setResultMsg(MsgString msg) = 0;
  virtual void setResultMsg(MsgString msg1, MsgString msg2) = 0;
  virtual void setResultMsg(MsgString msg1, MsgString msg2, MsgString msg3) = 0;
  // msg followed by the system's error text for getErrno().
  virtual void setResultErrMsg(MsgString msg) = 0;
  // The result code of a reported state change; ignored unless overridden.
  virtual void setResultCode(int resultCode);
  virtual void appendToResultMsg(MsgString msg) = 0;
  // Writes the result message out.
  virtual void reportBackgroundError() = 0;

  // The calling thread's last system error number.
  virtual int getErrno() const = 0;

  virtual UsageEnvironment& operator<<(char const* str) = 0;
  virtual UsageEnvironment& operator<<(int i) = 0;
  virtual UsageEnvironment& operator<<(unsigned u) = 0;
  virtual UsageEnvironment& operator<<(double d) = 0;
  virtual UsageEnvironment& operator<<(void* p) = 0;

  // A consistent copy of the result message, safe while another thread sets it.
  virtual std::string getResultMsgCopy() const;

  // Per-environment tables of the streaming framework; null when none.
  void* liveMediaPriv;
  void* groupsockPriv;

 protected:
  explicit UsageEnvironment(TaskScheduler& scheduler);
  virtual ~UsageEnvironment();
  UsageEnvironment(UsageEnvironment const&) = delete;
  UsageEnvironment& operator=(UsageEnvironment const&) = delete;

 private:
  TaskScheduler& fScheduler;
};
