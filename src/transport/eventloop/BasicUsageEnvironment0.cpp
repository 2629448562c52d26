#include "transport/eventloop/BasicUsageEnvironment0.h"

#include <cstring>

BasicUsageEnvironment0::BasicUsageEnvironment0(TaskScheduler& taskScheduler) : UsageEnvironment(taskScheduler) {
  // All zero: the last byte stays a terminator for readers of the raw buffer.
  std::memset(fResultMsgBuffer, 0, sizeof fResultMsgBuffer);
}

BasicUsageEnvironment0::~BasicUsageEnvironment0() = default;

void BasicUsageEnvironment0::storeResultMsg(MsgString const* pieces, unsigned count, bool append) {
  char composed[kResultMsgBufferMax];
  std::lock_guard<std::mutex> lock(fResultMsgMutex);
  size_t length = 0;
  if (append) {
    length = std::strlen(fResultMsgBuffer);
    std::memcpy(composed, fResultMsgBuffer, length);
  }
  for (unsigned i = 0; i < count; ++i) {
    if (pieces[i] == nullptr) continue;
    size_t pieceLength = std::strlen(pieces[i]);
    size_t room = kResultMsgBufferMax - 1 - length;
    if (pieceLength > room) pieceLength = room;
    std::memcpy(composed + length, pieces[i], pieceLength);
    length += pieceLength;
  }
  composed[length] = '\0';
  std::memcpy(fResultMsgBuffer, composed, length + 1);
}

UsageEnvironment::MsgString BasicUsageEnvironment0::getResultMsg() const {
  // Each thread reads its own copy, taken under the lock: a host thread's
  // text cannot change under it while the loop thread sets the next one.
  thread_local char copy[kResultMsgBufferMax];
  std::lock_guard<std::mutex> lock(fResultMsgMutex);
  std::memcpy(copy, fResultMsgBuffer, std::strlen(fResultMsgBuffer) + 1);
  return copy;
}

std::string BasicUsageEnvironment0::getResultMsgCopy() const {
  std::lock_guard<std::mutex> lock(fResultMsgMutex);
  return std::string(fResultMsgBuffer);
}

void BasicUsageEnvironment0::setResultMsg(MsgString msg) { storeResultMsg(&msg, 1, false); }

void BasicUsageEnvironment0::setResultMsg(MsgString msg1, MsgString msg2) {
  MsgString pieces[] = {msg1, msg2};
  storeResultMsg(pieces, 2, false);
}

void BasicUsageEnvironment0::setResultMsg(MsgString msg1, MsgString msg2, MsgString msg3) {
  MsgString pieces[] = {msg1, msg2, msg3};
  storeResultMsg(pieces, 3, false);
}

void BasicUsageEnvironment0::setResultErrMsg(MsgString msg) {
  char errorText[256];
  // The GNU strerror_r returns the text, not always in the given buffer.
  MsgString pieces[] = {msg, strerror_r(getErrno(), errorText, sizeof errorText)};
  storeResultMsg(pieces, 2, false);
}

void BasicUsageEnvironment0::appendToResultMsg(MsgString msg) { storeResultMsg(&msg, 1, true); }

void BasicUsageEnvironment0::reportBackgroundError() {
  std::string text = getResultMsgCopy();
  *this << text.c_str();
}
