#pragma once
// Releases one ks_asynch_result_t on the reactor thread (the handle is the timer argument), so
// that a release never overlaps the delivery of its outcome. One per release; it deletes itself
// in handle_close.
#include <ace/Event_Handler.h>

class KS_Asynch_Event_Handler : public ACE_Event_Handler {
public:
    int handle_timeout(const ACE_Time_Value& now, const void* handle) override;
    int handle_close(ACE_HANDLE handle, ACE_Reactor_Mask mask) override;

    // Releases a handle on the calling thread; for when no reactor thread runs any more.
    static void release(void* handle);
};
