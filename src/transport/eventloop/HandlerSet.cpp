/*
 * Keeps the handlers in a doubly linked ring whose head is a member of the set, so adding and
 * unlinking need no special case for an empty list. Assigning and clearing both find their
 * descriptor by a linear search on the socket number.
 */
#include "transport/eventloop/HandlerSet.h"

HandlerSet::HandlerSet() : fHandlers{-1, nullptr, nullptr, &fHandlers, &fHandlers} {}

HandlerSet::~HandlerSet() {
  while (!isEmpty()) clearHandler(fHandlers.fNextHandler->socketNum);
}

HandlerDescriptor* HandlerSet::lookupHandler(int socketNum) {
  // Starting behind the head keeps its number -1 from ever matching.
  for (HandlerDescriptor* h = fHandlers.fNextHandler; h != &fHandlers; h = h->fNextHandler) {
    if (h->socketNum == socketNum) return h;
  }
  return nullptr;
}

void HandlerSet::assignHandler(int socketNum, TaskScheduler::BackgroundHandlerProc* handlerProc,
                               void* clientData) {
  HandlerDescriptor* h = lookupHandler(socketNum);
  if (h == nullptr) {
    h = new HandlerDescriptor{socketNum, nullptr, nullptr, fHandlers.fNextHandler, &fHandlers};
    // In an empty set this writes the head's own back link.
    fHandlers.fNextHandler->fPrevHandler = h;
    fHandlers.fNextHandler = h;
  }
  h->handlerProc = handlerProc;
  h->clientData = clientData;
}

void HandlerSet::clearHandler(int socketNum) {
  HandlerDescriptor* h = lookupHandler(socketNum);
  if (h == nullptr) return;
  h->fPrevHandler->fNextHandler = h->fNextHandler;
  h->fNextHandler->fPrevHandler = h->fPrevHandler;
  delete h;
}

HandlerDescriptor* HandlerSet::Iterator::next() {
  if (fNextPtr == &fOurSet.fHandlers) return nullptr;
  HandlerDescriptor* result = fNextPtr;
  fNextPtr = result->fNextHandler;
  return result;
}
