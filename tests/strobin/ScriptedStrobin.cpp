// Links strobin with the scripted producer: URLs with "scripted:" play a
// scripted stream, so the recording and fast-play paths run as a process
// without a server. Test builds only.

#include "top/ScriptedProducerImpl.h"

namespace {

struct InstallScriptedProducer {
    InstallScriptedProducer() {
        // Lives as long as the process: sessions may still end after main.
        auto* factory = new ScriptedFactory;
        Script chunks;
        chunks.endOfChunkAfterFrames = 50;
        factory->setScript("scripted:chunks", chunks);
    }
} installScriptedProducer;

}  // namespace
