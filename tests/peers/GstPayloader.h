#pragma once
// Test peer: GStreamer's RTP payloaders, run as gst-launch-1.0 pipelines that
// send to a UDP port on 127.0.0.1, plus the ffmpeg CLI to make their input.
// The child dies with the test process and after a fixed lifetime.
// Used from the test's main thread only.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace gstpeer {

// Runs a shell command line (in workDir when given) in a child that cannot
// outlive the test nor its lifetime.
inline pid_t spawn(std::string const& command, int lifetimeSeconds = 60, std::string const& workDir = "") {
  pid_t parent = getpid();
  std::string lifetime = std::to_string(lifetimeSeconds);
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    if (!workDir.empty() && chdir(workDir.c_str()) != 0) _exit(127);
    int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      dup2(devnull, 0);
      dup2(devnull, 1);
    }
    execlp("timeout", "timeout", "-s", "KILL", lifetime.c_str(), "sh", "-c", command.c_str(),
           static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// Exit status of the child, or -1.
inline int wait(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline int run(std::string const& command, int lifetimeSeconds = 60, std::string const& workDir = "") {
  return wait(spawn(command, lifetimeSeconds, workDir));
}

inline std::vector<uint8_t> readFile(std::string const& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A scratch folder removed with the object.
class TempDir {
 public:
  TempDir() {
    char templ[] = "/tmp/ks-session-XXXXXX";
    char* made = mkdtemp(templ);
    path_ = made != nullptr ? made : "/tmp";
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string const& path() const { return path_; }
  std::string file(std::string const& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A UDP socket on 127.0.0.1 with a port picked by the system.
class UdpReceiver {
 public:
  UdpReceiver() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    int size = 4 * 1024 * 1024;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~UdpReceiver() { close(fd_); }
  UdpReceiver(UdpReceiver const&) = delete;
  UdpReceiver& operator=(UdpReceiver const&) = delete;
  uint16_t port() const { return port_; }

  // Datagrams until the sender has exited and the socket has been quiet for
  // a moment.
  std::vector<std::vector<uint8_t>> collect(pid_t sender) {
    std::vector<std::vector<uint8_t>> packets;
    bool senderDone = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      int ready = poll(&p, 1, senderDone ? 200 : 50);
      if (ready > 0) {
        std::vector<uint8_t> buf(65536);
        ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
        if (n > 0) {
          buf.resize(static_cast<size_t>(n));
          packets.push_back(std::move(buf));
        }
        continue;
      }
      if (senderDone) break;
      int status = 0;
      if (waitpid(sender, &status, WNOHANG) == sender) senderDone = true;
    }
    return packets;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Payload of an RTP packet (after the fixed header, CSRCs and extension,
// without padding); empty when the packet is malformed.
inline std::vector<uint8_t> rtpPayload(std::vector<uint8_t> const& packet, bool* marker = nullptr) {
  if (packet.size() < 12) return {};
  size_t pos = 12 + 4 * (packet[0] & 0x0F);
  if (packet[0] & 0x10) {
    if (packet.size() < pos + 4) return {};
    pos += 4 + 4 * ((packet[pos + 2] << 8) | packet[pos + 3]);
  }
  size_t end = packet.size();
  if (packet[0] & 0x20) end -= packet.back();
  if (pos > end) return {};
  if (marker != nullptr) *marker = (packet[1] & 0x80) != 0;
  return std::vector<uint8_t>(packet.begin() + static_cast<long>(pos), packet.begin() + static_cast<long>(end));
}

// Runs a payloader pipeline (a gst-launch-1.0 description whose last element
// is the payloader) into a fresh receiver and returns the RTP packets.
inline std::vector<std::vector<uint8_t>> capture(std::string const& pipeline) {
  UdpReceiver receiver;
  pid_t pid = spawn("gst-launch-1.0 -q " + pipeline + " ! udpsink sync=false host=127.0.0.1 port=" +
                    std::to_string(receiver.port()));
  auto packets = receiver.collect(pid);
  wait(pid);
  return packets;
}

// Splits an Annex B byte stream into its NAL units (start codes removed).
inline std::vector<std::vector<uint8_t>> splitAnnexB(std::vector<uint8_t> const& es) {
  std::vector<std::vector<uint8_t>> units;
  size_t i = 0, start = std::string::npos;
  auto flush = [&](size_t end) {
    if (start == std::string::npos) return;
    while (end > start && es[end - 1] == 0) --end;  // zero bytes of a following 4-byte start code
    if (end > start) units.emplace_back(es.begin() + static_cast<long>(start), es.begin() + static_cast<long>(end));
  };
  while (i + 3 <= es.size()) {
    if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1) {
      flush(i);
      i += 3;
      start = i;
    } else {
      ++i;
    }
  }
  flush(es.size());
  return units;
}

}  // namespace gstpeer
