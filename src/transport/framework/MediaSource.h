#pragma once
// The base of media sources. Session thread only.

#include "transport/framework/Medium.h"

class MediaSource : public Medium {
 public:
  // False with the result message set when the medium is missing or no source.
  static bool lookupByName(UsageEnvironment& env, char const* sourceName, MediaSource*& resultSource);

  // Leaves the source's attributes as the result message (empty here).
  virtual void getAttributes() const;

  bool isSource() const override;
  virtual bool isFramedSource() const;
  virtual bool isRTPSource() const;

 protected:
  explicit MediaSource(UsageEnvironment& env);
  ~MediaSource() override;
};
