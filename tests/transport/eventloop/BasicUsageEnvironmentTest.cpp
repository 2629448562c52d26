/*
 * Exercises the result message of a usage environment: setting, joining and appending text, adding
 * the system's error text, and writing it to standard error. Each test builds its own
 * TestEnvironment, so no message carries over from one test to the next. The last two tests add a
 * second thread and cover two ways of reading while messages are being replaced: a copy that must
 * be whole, and a plain pointer whose text must stay as it was.
 */
#include "transport/eventloop/BasicUsageEnvironment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "transport/eventloop/TestEnvironment.h"

namespace {

TEST(BasicUsageEnvironmentTest, ResultMessageIsSetJoinedAndAppendedWithinItsBuffer) {
  TestEnvironment t;
  UsageEnvironment& env = *t.env;
  EXPECT_STREQ(env.getResultMsg(), "");
  env.setResultMsg("one");
  EXPECT_STREQ(env.getResultMsg(), "one");
  env.setResultMsg("a", "b");
  EXPECT_STREQ(env.getResultMsg(), "ab");
  env.setResultMsg("a", nullptr, "c");
  EXPECT_STREQ(env.getResultMsg(), "ac");
  env.appendToResultMsg("-more");
  EXPECT_STREQ(env.getResultMsg(), "ac-more");
  // Pieces may be the current text itself.
  env.setResultMsg("Failed: ", env.getResultMsg());
  EXPECT_STREQ(env.getResultMsg(), "Failed: ac-more");
  env.appendToResultMsg(env.getResultMsg());
  EXPECT_STREQ(env.getResultMsg(), "Failed: ac-moreFailed: ac-more");

  // The first piece takes 600 characters and leaves room for 399 of the second, so the message is
  // cut at 999. The later append finds the buffer full and changes nothing.
  std::string long1(600, 'x'), long2(600, 'y');
  env.setResultMsg(long1.c_str(), long2.c_str());
  EXPECT_EQ(std::string(env.getResultMsg()), long1 + std::string(399, 'y'));
  env.appendToResultMsg("z");
  EXPECT_EQ(std::strlen(env.getResultMsg()), 999u);
  EXPECT_EQ(env.getResultMsgCopy(), env.getResultMsg());
}

TEST(BasicUsageEnvironmentTest, ErrorMessageCarriesTheSystemErrorText) {
  TestEnvironment t;
  // The call passes no error code, so the text comes from errno, which has to be set right before
  // it.
  errno = ECONNREFUSED;
  t.env->setResultErrMsg("connect() failed: ");
  EXPECT_EQ(std::string(t.env->getResultMsg()), std::string("connect() failed: ") + std::strerror(ECONNREFUSED));
  errno = EPIPE;
  EXPECT_EQ(t.env->getErrno(), EPIPE);
  t.env->setResultCode(10100);  // ignored
  EXPECT_EQ(std::string(t.env->getResultMsg()), std::string("connect() failed: ") + std::strerror(ECONNREFUSED));
}

TEST(BasicUsageEnvironmentTest, OutputOperatorsWriteEachOperandToStandardError) {
  TestEnvironment t;
  testing::internal::CaptureStderr();
  *t.env << "n=" << 42 << " u=" << 7u << " d=" << 1.5 << " p=" << static_cast<void*>(nullptr) << "\n";
  t.env->setResultMsg("background");
  t.env->reportBackgroundError();
  std::string written = testing::internal::GetCapturedStderr();
  // A double is written with six decimals and a null pointer as glibc prints it. The background
  // report is the current result message, with no line break added.
  EXPECT_EQ(written, "n=42 u=7 d=1.500000 p=(nil)\nbackground");
}

TEST(BasicUsageEnvironmentTest, ReadersOnOtherThreadsGetWholeMessages) {
  TestEnvironment t;
  // The two texts differ in both letter and length, so a mixture of them, or a cut one, equals
  // neither.
  std::string const a(300, 'a'), b(700, 'b');
  // Set before the writer starts, so the reader can't meet an empty message and count it as torn.
  t.env->setResultMsg(a.c_str());
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) t.env->setResultMsg(i % 2 == 0 ? b.c_str() : a.c_str());
    stop = true;
  });
  int torn = 0;
  while (!stop) {
    std::string copy = t.env->getResultMsgCopy();
    if (copy != a && copy != b) ++torn;
  }
  writer.join();
  EXPECT_EQ(torn, 0);
}

TEST(BasicUsageEnvironmentTest, AMessageReadOnAHostThreadStaysAsItWasRead) {
  // A host thread reads the message while the loop thread goes on setting
  // new ones: what it read must not change (or tear) under it.
  TestEnvironment t;
  t.env->setResultMsg("Failed to pause session: broken pipe");
  // Passes the turn between the threads: 1 means the host holds its pointer, 2 means the message
  // has since been replaced. The host reads through the pointer only after 2.
  std::atomic<int> step{0};
  std::string seenAfterward;
  std::thread host([&] {
    char const* message = t.env->getResultMsg();
    step = 1;
    while (step != 2) std::this_thread::yield();
    seenAfterward = message;
  });
  while (step != 1) std::this_thread::yield();
  t.env->setResultMsg("liveMedia7");
  step = 2;
  host.join();
  EXPECT_EQ(seenAfterward, "Failed to pause session: broken pipe");
  EXPECT_STREQ(t.env->getResultMsg(), "liveMedia7");
}

}  // namespace
