#pragma once
// The framework's per-environment tables, kept in the environment's
// liveMediaPriv: the media registry and the registry of sockets that carry
// interleaved RTP/RTCP channels. Released as soon as both are gone.
// Session thread only.

#include "transport/framework/HashTable.h"
#include "transport/eventloop/UsageEnvironment.h"

class MediaLookupTable;

class MediaTables {
 public:
  // The environment's tables; created when absent and createIfNotPresent.
  static MediaTables* getOurTables(UsageEnvironment& env, bool createIfNotPresent = true);

  // Deletes the tables (and clears the environment's pointer) when both
  // registries are gone.
  void reclaimIfPossible();

  MediaLookupTable* mediaTable;  // owned
  // Socket number (one-word key) to the socket's channel demultiplexer. Owned
  // by the RTP interface code, which creates it on first use and deletes it
  // when it becomes empty, then calls reclaimIfPossible().
  HashTable* socketTable;

 private:
  explicit MediaTables(UsageEnvironment& env);
  ~MediaTables();
  MediaTables(MediaTables const&) = delete;
  MediaTables& operator=(MediaTables const&) = delete;

  UsageEnvironment& fEnv;
};
