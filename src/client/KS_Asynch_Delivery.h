#pragma once
// Sets an asynchronous result from the reactor thread with an outcome decided elsewhere (a
// request that fails before any transfer starts), so that results are always set on that
// thread. One per delivery; it deletes itself in handle_close.
#include <ace/Event_Handler.h>

#include "client/KS_Asynch_Result.h"

class KS_Asynch_Delivery : public ACE_Event_Handler {
public:
    // Takes ownership of outcome. Returns at once.
    static void post(const KS_Asynch_Result_Ref& result, ks_result_t* outcome);

    int handle_timeout(const ACE_Time_Value& now, const void* argument) override;
    int handle_close(ACE_HANDLE handle, ACE_Reactor_Mask mask) override;

private:
    KS_Asynch_Delivery(const KS_Asynch_Result_Ref& result, ks_result_t* outcome);
    ~KS_Asynch_Delivery() override;

    KS_Asynch_Result_Ref result_;
    ks_result_t* outcome_;
};
