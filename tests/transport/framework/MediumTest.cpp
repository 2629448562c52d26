/*
 * Checks the registry that names media and finds them again, the release of the per-environment
 * tables, and the flow of frames from a source to a sink. In the playing tests the sink requests a
 * frame, the source fills the sink's buffer and completes through the event loop, and the sink's
 * callback stores the frame and requests the next. Nothing arrives unless the test steps the
 * scheduler. Media are closed before their environment is reclaimed, since its tables live as long
 * as something is registered in them.
 */
#include "transport/framework/Medium.h"

#include <gtest/gtest.h>

#include <string>

#include "transport/framework/FramedSource.h"
#include "transport/framework/MediaLookupTable.h"
#include "transport/framework/MediaSink.h"
#include "transport/framework/MediaTables.h"
#include "transport/eventloop/TestEnvironment.h"

namespace {

// Adds one to a counter held by the test when it is destroyed. The counter has to outlive the
// medium.
class CountedMedium : public Medium {
 public:
  CountedMedium(UsageEnvironment& env, int* destroyed) : Medium(env), fDestroyed(destroyed) {}
  ~CountedMedium() override { ++*fDestroyed; }  // public: an owner may delete it directly

 private:
  int* fDestroyed;
};

// Closes another medium from its destructor, as a session closes its parts.
class OwningMedium : public Medium {
 public:
  OwningMedium(UsageEnvironment& env, Medium* part) : Medium(env), fPart(part) {}
  ~OwningMedium() override { Medium::close(fPart); }

 private:
  Medium* fPart;
};

TEST(MediumTest, MediaGetGeneratedNamesLeftAsResultMessage) {
  TestEnvironment t;
  int destroyed = 0;
  // The constructor registers the medium, and the generated name is left as the result message.
  // Numbering starts at 0 in this fresh environment.
  auto* first = new CountedMedium(*t.env, &destroyed);
  EXPECT_STREQ(first->name(), "liveMedia0");
  EXPECT_STREQ(t.env->getResultMsg(), "liveMedia0");
  auto* second = new CountedMedium(*t.env, &destroyed);
  EXPECT_STREQ(second->name(), "liveMedia1");
  EXPECT_STREQ(t.env->getResultMsg(), "liveMedia1");

  Medium* found = nullptr;
  EXPECT_TRUE(Medium::lookupByName(*t.env, "liveMedia1", found));
  EXPECT_EQ(found, second);
  // found still points to the second medium here, so the null check shows that a failed lookup
  // clears it.
  EXPECT_FALSE(Medium::lookupByName(*t.env, "liveMedia7", found));
  EXPECT_EQ(found, nullptr);
  EXPECT_STREQ(t.env->getResultMsg(), "Medium liveMedia7 does not exist");

  Medium::close(*t.env, "liveMedia0");
  EXPECT_EQ(destroyed, 1);
  EXPECT_FALSE(Medium::lookupByName(*t.env, "liveMedia0", found));
  Medium::close(*t.env, "liveMedia0");  // unknown: nothing
  Medium::close(nullptr);
  Medium::close(second);
  EXPECT_EQ(destroyed, 2);
}

TEST(MediumTest, TablesAreReleasedWithTheLastMediumSoTheEnvironmentCanBeReclaimed) {
  // Built by hand, because the test reclaims the environment itself; the destructor of
  // TestEnvironment would use it once more.
  BasicTaskScheduler* scheduler = BasicTaskScheduler::createNew();
  BasicUsageEnvironment* env = BasicUsageEnvironment::createNew(*scheduler);
  int destroyed = 0;
  auto* part = new CountedMedium(*env, &destroyed);
  auto* whole = new OwningMedium(*env, part);
  EXPECT_NE(env->liveMediaPriv, nullptr);

  // A socket registry still kept there holds the tables after the media are gone.
  MediaTables* tables = MediaTables::getOurTables(*env);
  HashTable socketTable(ONE_WORD_HASH_KEYS);
  // The table only has to be non-null to count as in use. It is a local, so the pointer is cleared
  // again before the test ends.
  tables->socketTable = &socketTable;
  Medium::close(whole);  // closes the part from its destructor
  // Only the part carries a counter, so 1 means that closing the whole has closed the part too.
  EXPECT_EQ(destroyed, 1);
  // The media registry is gone, while the tables around it stay because the socket table is still
  // set.
  EXPECT_EQ(MediaLookupTable::existingMedia(*env), nullptr);
  EXPECT_EQ(env->liveMediaPriv, tables);
  env->reclaim();  // still held: nothing happens
  EXPECT_EQ(env->liveMediaPriv, tables);
  tables->socketTable = nullptr;
  // Clearing the field releases nothing by itself; this call looks again and frees the tables, now
  // that both are empty.
  tables->reclaimIfPossible();
  EXPECT_EQ(env->liveMediaPriv, nullptr);
  env->reclaim();  // deletes it
  delete scheduler;
}

TEST(MediumTest, MediumDeletedWithoutCloseLeavesTheRegistry) {
  TestEnvironment t;
  int destroyed = 0;
  auto* medium = new CountedMedium(*t.env, &destroyed);
  // Copied, because the name is looked up after the medium is gone.
  std::string name = medium->name();
  delete medium;
  EXPECT_EQ(destroyed, 1);
  Medium* found = nullptr;
  EXPECT_FALSE(Medium::lookupByName(*t.env, name.c_str(), found));
  // Removing the only medium also releases the tables, just as closing it would.
  EXPECT_EQ(t.env->liveMediaPriv, nullptr);
}

// Delivers the frames given to it, one per request, then closes.
class ScriptedSource : public FramedSource {
 public:
  ScriptedSource(UsageEnvironment& env, std::vector<std::string> frames)
      : FramedSource(env), fFrames(std::move(frames)) {}
  int stops = 0;

 private:
  void doGetNextFrame() override {
    if (fNext == fFrames.size()) {
      // Closure is reported from within the request, without a trip through the loop.
      handleClosure();
      return;
    }
    std::string const& frame = fFrames[fNext++];
    // Cuts the frame to the room the reader offered and reports the rest as lost: 70 bytes into a
    // 64-byte buffer give a size of 64 and 6 truncated.
    fFrameSize = static_cast<unsigned>(std::min<size_t>(frame.size(), fMaxSize));
    fNumTruncatedBytes = static_cast<unsigned>(frame.size() - fFrameSize);
    std::copy(frame.begin(), frame.begin() + fFrameSize, fTo);
    // Completed through the loop, as a network source does.
    nextTask() = envir().taskScheduler().scheduleDelayedTask(0, complete, this);
  }
  void doStopGettingFrames() override {
    ++stops;
    FramedSource::doStopGettingFrames();
  }
  // A static function, because the scheduler takes a plain function and a pointer, here the source
  // itself.
  static void complete(void* clientData) { FramedSource::afterGetting(static_cast<FramedSource*>(clientData)); }

  std::vector<std::string> fFrames;
  size_t fNext = 0;
};

// Keeps a copy of each frame it receives. continuePlaying() makes one request, and
// afterGettingFrame() calls it again, so one request at a time is outstanding until the source
// closes.
class CollectingSink : public MediaSink {
 public:
  explicit CollectingSink(UsageEnvironment& env, unsigned bufferSize = 64) : MediaSink(env), fBuffer(bufferSize) {}
  std::vector<std::string> frames;
  unsigned truncated = 0;

 private:
  bool continuePlaying() override {
    if (fSource == nullptr) return false;
    fSource->getNextFrame(fBuffer.data(), static_cast<unsigned>(fBuffer.size()), afterGettingFrame, this,
                          onSourceClosure, this);
    return true;
  }
  static void afterGettingFrame(void* clientData, unsigned frameSize, unsigned numTruncatedBytes, timeval,
                                unsigned) {
    auto* sink = static_cast<CollectingSink*>(clientData);
    // Copied before the next request, which reuses the same buffer.
    sink->frames.emplace_back(reinterpret_cast<char*>(sink->fBuffer.data()), frameSize);
    sink->truncated += numTruncatedBytes;
    // Asking again from inside the callback doesn't nest deeper with each frame, because the
    // scripted source delivers from a later loop step.
    sink->continuePlaying();
  }
  std::vector<unsigned char> fBuffer;
};

// A media source that is not a framed one, for the cases where the kind is checked.
class UnframedSource : public MediaSource {
 public:
  explicit UnframedSource(UsageEnvironment& env) : MediaSource(env) {}
};

// The after-playing callback; clientData is the address of the test's flag.
void markEnded(void* clientData) { *static_cast<bool*>(clientData) = true; }

TEST(MediaSinkTest, SinkPullsFramesUntilTheSourceClosesThenCallsAfterPlaying) {
  TestEnvironment t;
  // The last frame is 6 characters longer than the sink's default buffer of 64.
  auto* source = new ScriptedSource(*t.env, {"one", "two", std::string(70, 'x')});
  auto* sink = new CollectingSink(*t.env);
  bool ended = false;
  ASSERT_TRUE(sink->startPlaying(*source, markEnded, &ended));
  // Refused while playing, and the playing already begun goes on undisturbed, as the frames below
  // show.
  EXPECT_FALSE(sink->startPlaying(*source, markEnded, &ended));
  EXPECT_STREQ(t.env->getResultMsg(), "This sink is already being played");
  // The limit of ten steps makes a missing end callback fail the test instead of hanging it.
  for (int i = 0; i < 10 && !ended; ++i) t.scheduler->SingleStep(1000);
  EXPECT_TRUE(ended);
  EXPECT_EQ(sink->frames, (std::vector<std::string>{"one", "two", std::string(64, 'x')}));
  EXPECT_EQ(sink->truncated, 6u);
  // The sink lets go of a source that has closed, but doesn't delete it; the test closes both.
  EXPECT_EQ(sink->source(), nullptr);
  EXPECT_FALSE(source->isCurrentlyAwaitingData());
  Medium::close(sink);
  Medium::close(source);
}

TEST(MediaSinkTest, StoppingAbandonsThePendingFrameAndIncompatibleSourcesAreRefused) {
  TestEnvironment t;
  auto* source = new ScriptedSource(*t.env, {"one", "two"});
  auto* sink = new CollectingSink(*t.env);
  bool ended = false;
  ASSERT_TRUE(sink->startPlaying(*source, markEnded, &ended));
  // startPlaying() has already made the first request, and its delivery waits in the loop.
  EXPECT_TRUE(source->isCurrentlyAwaitingData());
  sink->stopPlaying();
  EXPECT_EQ(source->stops, 1);
  // Enough steps for the abandoned delivery to have run if it were still scheduled.
  for (int i = 0; i < 3; ++i) t.scheduler->SingleStep(1000);
  EXPECT_TRUE(sink->frames.empty());
  // Stopping is not the end of the stream, so the after-playing callback is not called.
  EXPECT_FALSE(ended);

  auto* unframed = new UnframedSource(*t.env);
  auto* fresh = new CollectingSink(*t.env);

  // Lookups by kind.
  MediaSink* foundSink = nullptr;
  EXPECT_TRUE(MediaSink::lookupByName(*t.env, fresh->name(), foundSink));
  EXPECT_EQ(foundSink, fresh);
  // The name exists but belongs to another kind of medium. That fails with its own message and
  // clears the result, like an unknown name.
  EXPECT_FALSE(MediaSink::lookupByName(*t.env, source->name(), foundSink));
  EXPECT_EQ(foundSink, nullptr);
  EXPECT_EQ(std::string(t.env->getResultMsg()), std::string(source->name()) + " is not a media sink");
  FramedSource* foundFramed = nullptr;
  EXPECT_TRUE(FramedSource::lookupByName(*t.env, source->name(), foundFramed));
  EXPECT_EQ(foundFramed, source);
  EXPECT_FALSE(FramedSource::lookupByName(*t.env, unframed->name(), foundFramed));
  EXPECT_EQ(std::string(t.env->getResultMsg()), std::string(unframed->name()) + " is not a framed source");
  MediaSource* foundSource = nullptr;
  EXPECT_FALSE(MediaSource::lookupByName(*t.env, fresh->name(), foundSource));
  EXPECT_EQ(std::string(t.env->getResultMsg()), std::string(fresh->name()) + " is not a media source");

  EXPECT_FALSE(fresh->startPlaying(*unframed, markEnded, &ended));
  EXPECT_STREQ(t.env->getResultMsg(), "MediaSink::startPlaying(): source is not compatible!");
  Medium::close(fresh);
  Medium::close(unframed);
  Medium::close(sink);
  Medium::close(source);
}

}  // namespace
