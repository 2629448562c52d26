#pragma once
// The base of every named streaming object. Each medium is registered in its
// environment's media registry under a generated name ("liveMedia<N>"), which
// is also left as the environment's result message, and is destroyed through
// close(). Runs on the thread that owns the environment's session.

#include "transport/eventloop/TaskScheduler.h"
#include "transport/eventloop/UsageEnvironment.h"

class Medium {
 public:
  // False with the result message set when no medium has that name.
  static bool lookupByName(UsageEnvironment& env, char const* mediumName, Medium*& resultMedium);
  // Unregisters and deletes the medium; nothing for a null or unknown one.
  static void close(UsageEnvironment& env, char const* mediumName);
  static void close(Medium* medium);

  // lookupByName for one kind of medium: false, with the result message
  // name + notOfKind (e.g. " is not a media sink"), when the medium found
  // fails isOfKind.
  template <class Kind>
  static bool lookupByNameOfKind(UsageEnvironment& env, char const* mediumName, Kind*& resultMedium,
                                 bool (*isOfKind)(Medium const&), char const* notOfKind) {
    resultMedium = nullptr;
    Medium* medium;
    if (!findOfKind(env, mediumName, medium, isOfKind, notOfKind)) return false;
    resultMedium = static_cast<Kind*>(medium);
    return true;
  }

  UsageEnvironment& envir() const { return fEnviron; }
  char const* name() const { return fMediumName; }

  // The type predicates, in the framework's order; all false here.
  virtual bool isSource() const;
  virtual bool isSink() const;
  virtual bool isRTCPInstance() const;
  virtual bool isRTSPClient() const;
  virtual bool isRTSPServer() const;
  virtual bool isMediaSession() const;
  virtual bool isServerMediaSession() const;
  virtual bool isDarwinInjector() const;

 protected:
  friend class MediaLookupTable;
  explicit Medium(UsageEnvironment& env);
  // Cancels the pending task kept in nextTask().
  virtual ~Medium();
  Medium(Medium const&) = delete;
  Medium& operator=(Medium const&) = delete;

  // The delayed task a subclass keeps pending on behalf of this medium.
  TaskToken& nextTask() { return fNextTask; }

 private:
  static bool findOfKind(UsageEnvironment& env, char const* mediumName, Medium*& resultMedium,
                         bool (*isOfKind)(Medium const&), char const* notOfKind);

  static constexpr unsigned kMediumNameMaxLen = 30;

  UsageEnvironment& fEnviron;
  char fMediumName[kMediumNameMaxLen];
  TaskToken fNextTask;
};
