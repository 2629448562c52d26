#pragma once
// The read handlers of one scheduler: a circular list of descriptors, newest
// registration first. Loop thread only.

#include "transport/eventloop/TaskScheduler.h"

class HandlerSet {
 public:
  struct HandlerDescriptor {
    int socketNum;
    TaskScheduler::BackgroundHandlerProc* handlerProc;
    void* clientData;
    HandlerDescriptor* fNextHandler;
    HandlerDescriptor* fPrevHandler;
  };

  // Walks the descriptors from the front. The descriptor last returned may be
  // cleared, but then the walk must end.
  class Iterator {
   public:
    explicit Iterator(HandlerSet& handlerSet) : fOurSet(handlerSet) { reset(); }
    HandlerDescriptor* next();  // null at the end
    void reset() { fNextPtr = fOurSet.fHandlers.fNextHandler; }

   private:
    HandlerSet& fOurSet;
    HandlerDescriptor* fNextPtr;
  };

  HandlerSet();
  // Deletes every descriptor.
  ~HandlerSet();
  HandlerSet(HandlerSet const&) = delete;
  HandlerSet& operator=(HandlerSet const&) = delete;

  // Replaces the handler of a registered socket, else adds one at the front.
  void assignHandler(int socketNum, TaskScheduler::BackgroundHandlerProc* handlerProc, void* clientData);
  void clearHandler(int socketNum);
  HandlerDescriptor* lookupHandler(int socketNum);
  bool isEmpty() const { return fHandlers.fNextHandler == &fHandlers; }

 private:
  HandlerDescriptor fHandlers;  // the head, socket number -1
};

typedef HandlerSet::HandlerDescriptor HandlerDescriptor;
typedef HandlerSet::Iterator HandlerIterator;
