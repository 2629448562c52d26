#pragma once
// One RTSP request/response exchange on a blocking TCP socket, shared by the
// RTSP client and the HTTP tunnel client: reading a response header into the
// client's response buffer (interleaved frames before it dropped; a frame,
// a response header and a body each within 16 seconds), skipping responses to earlier requests by CSeq, the
// status line, a DESCRIBE body, and the Authorization header and challenge.
// Result messages go to the environment; log lines too, when logging is on.
// Used on the thread that runs the client's request; no shared state.

#include <cstdint>
#include <cstddef>
#include <string>
#include <vector>

#include "transport/eventloop/UsageEnvironment.h"
#include "transport/framework/Authenticator.h"

class RTSPExchange {
 public:
  // The buffer holds bufferSize bytes and a NUL after them; it stays the
  // caller's.
  RTSPExchange(UsageEnvironment& environment, char* responseBuffer, unsigned bufferSize,
               bool logging);

  // An interleaved frame, a response header and a body each come within
  // this (16 seconds) or the read fails; tests may shorten it.
  static constexpr int kReadLimitMs = 16000;
  void setReadLimitMs(int limitMs) { fReadLimitMs = limitMs; }
  // A descriptor that, once readable, ends every read at once (failing with
  // ECANCELED); -1 for none.
  void setCancelFd(int fd) { fCancelFd = fd; }
  static int64_t nowMs();

  // Bytes read before deadlineMs: > 0; 0 on time-out or end of stream
  // (errno ETIMEDOUT or ECONNRESET), < 0 on error.
  int readSome(int socketNum, char* buffer, unsigned size, int64_t deadlineMs);

  // One header into start; its length, 0 on failure. start is moved past
  // leading CR and LF bytes.
  unsigned readResponseHeader(int socketNum, char*& start, unsigned bufferSize);

  // The CSeq of a request sent without reading its answer.
  void noteUnread(unsigned cseq);

  // Reads the response to the request with awaitedCSeq (0: take the first
  // one). A response carrying the CSeq of a request noted as unread is
  // skipped with its body; any other is the awaited one, whatever its CSeq
  // (cameras answer with constant or wrong ones).
  bool awaitResponse(int socketNum, unsigned awaitedCSeq, char const* tag, unsigned& bytesRead,
                     unsigned& statusCode, char*& firstLine, char*& nextLineStart,
                     bool require200);

  // The DESCRIBE body of contentLength bytes after the header, read into
  // bodyStart (room bytes free there), NUL bytes removed.
  bool readDescription(int socketNum, char* bodyStart, unsigned room, long long contentLength,
                       std::string& description);

  static char* nextLine(char* lineStart);
  // The line at cursor (null at the end); cursor moves to the next one.
  static char* takeNextLine(char*& cursor);
  bool parseStatusCode(char const* line, unsigned& statusCode);

  // An owned text (delete[]), possibly empty.
  static char* authorizationHeader(Authenticator* authenticator, char const* command,
                                   char const* url);
  static void takeAuthChallenge(unsigned statusCode, char*& nextLineStart,
                                Authenticator* authenticator);

  // A request made with the credentials and, when the server's challenge
  // filled their realm, once more; current takes them only after a
  // successful retry.
  template <class Result, class Attempt>
  static Result withCredentials(char const* userName, char const* password,
                                Authenticator& current, Attempt attempt) {
    Authenticator local;
    local.setUsernameAndPassword(userName, password);
    Result result = attempt(&local);
    if (!result && local.realm() != nullptr) {
      result = attempt(&local);
      if (result) current = local;
    }
    return result;
  }

  // A Kasenna server's media description: converted into SDP in place, or
  // the server wants the DESCRIBE again with its own protocol allowed
  // (askAgain; failed with a result message when it did so before).
  enum class Kasenna { none, converted, askAgain, failed };
  Kasenna convertKasenna(bool serverIsKasenna, bool askedBefore, std::string& description,
                         char*& contentType, uint32_t serverAddress, char const* url);

  // Result message built from outside text: credentials masked.
  void setMaskedResultMsg(char const* msg1, char const* msg2 = "", char const* msg3 = "");

 private:
  // CSeqs of unread requests kept for recognising their answers; older
  // ones are forgotten.
  static constexpr size_t kMaxUnreadCSeqs = 64;
  bool takeUnread(unsigned cseq);
  bool readByte(int socketNum, char& c, int64_t deadlineMs);
  bool skipBody(int socketNum, char const* header);

  UsageEnvironment& fEnv;
  char* fResponseBuffer;
  unsigned fResponseBufferSize;
  bool fLogging;
  int fReadLimitMs = kReadLimitMs;
  int fCancelFd = -1;
  // Set when a header could not be framed, as opposed to a failed read.
  bool fHeaderFramingFault = false;
  std::vector<unsigned> fUnreadCSeqs;
};
