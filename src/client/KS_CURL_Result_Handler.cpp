#include "client/KS_CURL_Result_Handler.h"

KS_CURL_Result_Handler::KS_CURL_Result_Handler(const KS_Asynch_Result_Ref& result)
    : result_(result) {}

KS_CURL_Result_Handler::~KS_CURL_Result_Handler() = default;
