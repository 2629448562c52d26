#pragma once
// Runs a host callback when an asynchronous result receives its outcome. Called by ACE's future
// under the future's mutex: on the reactor thread at delivery, or on the thread that attaches
// it when the outcome is already there.
#include <ace/Future.h>

#include "ks_client.h"

class KS_Asynch_Result_Observer : public ACE_Future_Observer<ks_asynch_result_t*> {
public:
    KS_Asynch_Result_Observer(ks_asynch_result_callback_t callback, void* userData);
    ~KS_Asynch_Result_Observer() override;

    void update(const ACE_Future<ks_asynch_result_t*>& future) override;

private:
    ks_asynch_result_callback_t callback_;
    void* userData_;
};
