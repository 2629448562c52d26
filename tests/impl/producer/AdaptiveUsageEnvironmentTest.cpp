/*
 * Checks how the environment turns streamed operands, formatted messages and background errors
 * into log entries on its handler, and how it keeps the result message and errno. Each test writes
 * to a fresh environment, then reads back the handler's logs or the stored value.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "impl/producer/AdaptiveUsageEnvironment.h"
#include "peers/ManualTaskScheduler.h"
#include "peers/RecordingHandler.h"

using namespace kestrova::media;
using namespace kestrova::media::test;

namespace {

class Environment : public ::testing::Test {
protected:
  void SetUp() override { env = AdaptiveUsageEnvironment::createNew(scheduler, &handler); }
  // Runs before the members are destroyed, so the scheduler and handler given to the environment
  // still exist.
  void TearDown() override { env->forceReclaim(); }
  ManualTaskScheduler scheduler;
  RecordingHandler handler;
  AdaptiveUsageEnvironment* env = nullptr;
};

}  // namespace

TEST_F(Environment, EachOperandIsOneLogCall) {
  *env << "Frame too small: " << 3 << "\n";
  EXPECT_EQ((std::vector<std::string>{"Frame too small: ", "3", "\n"}), handler.logs());
}

TEST_F(Environment, NumbersAreFormattedLikePrintf) {
  *env << -7 << 4000000000u << 2.5 << static_cast<void*>(nullptr);
  auto logs = handler.logs();
  ASSERT_EQ(4u, logs.size());
  EXPECT_EQ("-7", logs[0]);
  // Above INT_MAX: formatted as a signed 32-bit int it would read -294967296.
  EXPECT_EQ("4000000000", logs[1]);
  EXPECT_EQ("2.500000", logs[2]);
  // The text of a null %p differs between C libraries, so the local one supplies it.
  char expected[32];
  snprintf(expected, sizeof expected, "%p", static_cast<void*>(nullptr));
  EXPECT_EQ(expected, logs[3]);
}

TEST_F(Environment, FormattedMessagesAreCutTo1022Characters) {
  std::string longText(2000, 'x');
  env->logFormat("%s", longText.c_str());
  env->logFormat("%d-%s", 5, "ok");
  auto logs = handler.logs();
  ASSERT_EQ(2u, logs.size());
  EXPECT_EQ(std::string(1022, 'x'), logs[0]);
  EXPECT_EQ("5-ok", logs[1]);
}

TEST_F(Environment, ResultMessageStaysAndBackgroundErrorsAreLogged) {
  errno = ENOENT;
  // Appends the text of the current errno, so errno is set just before.
  env->setResultErrMsg("open failed: ");
  env->setResultCode(10100);
  EXPECT_EQ(std::string("open failed: ") + strerror(ENOENT), env->getResultMsgCopy());
  env->reportBackgroundError();
  // Exactly one entry: setting the message and code logged nothing.
  ASSERT_EQ(1u, handler.logs().size());
  EXPECT_EQ(env->getResultMsgCopy(), handler.logs()[0]);
  // A message the framework names its objects with passes unchanged.
  env->setResultMsg("liveMedia12");
  EXPECT_EQ("liveMedia12", env->getResultMsgCopy());
}

TEST_F(Environment, ErrnoIsTheCallingThreadsOne) {
  errno = EPIPE;
  EXPECT_EQ(EPIPE, env->getErrno());
}
