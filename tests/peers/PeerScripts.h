#pragma once
// Paths of the peer scripts beside this file (rtsp_server.py, udp_relay.py, gst_rtp_send.py).
#include <string>

#ifndef KS_PEERS_DIR
#error "KS_PEERS_DIR must name tests/peers"
#endif

namespace kestrova::peers {

inline std::string peerScript(const std::string& name) {
    return std::string(KS_PEERS_DIR) + "/" + name;
}

// The interpreter with GStreamer's Python bindings (the python3 on PATH may lack them).
constexpr const char* kSystemPython = "/usr/bin/python3";

}  // namespace kestrova::peers
