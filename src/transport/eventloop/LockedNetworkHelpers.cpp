/*
 * Runs non-reentrant C library calls and a shared random generator under one process-wide lock.
 * The generator works on a table of words that front and rear pointers walk through, and callers
 * can swap in a table of their own. Drawing seeds the table on first use, while switching tables
 * first saves the old rear position in the old table's header word.
 */
#include "transport/eventloop/LockedNetworkHelpers.h"

#include <arpa/inet.h>
#include <sys/time.h>
#include <unistd.h>

#include "transport/eventloop/MutexLocker.h"

namespace {


// The generator's state. Word -1 of a state records its type and the rear
// position, so that a state handed back by our_setstate resumes where it was.
constexpr int kMaxTypes = 5;
// Per type: the words of state, the distance from rear to front, and the least bytes a buffer
// needs. For the additive types the bytes are 4 * (degree + 1), the extra word being the header: 4
// * (31 + 1) = 128.
constexpr int kDegrees[kMaxTypes] = {0, 7, 15, 31, 63};
constexpr int kSeparations[kMaxTypes] = {0, 3, 1, 3, 1};
constexpr size_t kBreaks[kMaxTypes] = {8, 32, 64, 128, 256};

uint32_t gDefaultTable[32];
uint32_t* gState = &gDefaultTable[1];
int gType = 3;
int gDegree = 31;
int gSeparation = 3;
// Null until seed or our_setstate places them, so an additive draw must not come earlier.
uint32_t* gFront = nullptr;
uint32_t* gRear = nullptr;
uint32_t* gEnd = &gDefaultTable[32];
bool gSeeded = false;

void saveRearPosition() {
  long rear = gRear == nullptr ? 0 : gRear - gState;
  // Type and rear share one word: rear 4 with type 3 gives 5 * 4 + 3 = 23, and our_setstate gets
  // them back as 23 % 5 and 23 / 5.
  gState[-1] = gType == 0 ? 0 : static_cast<uint32_t>(kMaxTypes * rear + gType);
}

long nextValue() {
  if (gType == 0) {
    gState[0] = (gState[0] * 1103515245u + 12345u) & 0x7fffffffu;
    return static_cast<long>(gState[0]);
  }
  *gFront += *gRear;
  // Drops the lowest bit of the sum, leaving 31 bits.
  long result = static_cast<long>((*gFront >> 1) & 0x7fffffffu);
  // The pointers stay a fixed distance apart around the ring, so both cannot reach the end in one
  // step. Rear advances in either branch.
  if (++gFront >= gEnd) {
    gFront = gState;
    ++gRear;
  } else if (++gRear >= gEnd) {
    gRear = gState;
  }
  return result;
}

void seed(unsigned int seedValue) {
  gSeeded = true;
  gState[0] = seedValue;
  if (gType == 0) return;
  for (int i = 1; i < gDegree; ++i) gState[i] = 1103515245u * gState[i - 1] + 12345u;
  gFront = &gState[gSeparation];
  gRear = &gState[0];
  // Discards 10 draws per word (310 for degree 31), so that the simple fill sequence above does
  // not show in the first results.
  for (int i = 0; i < 10 * gDegree; ++i) nextValue();
}

void seedOnceFromProcess() {
  if (gSeeded) return;
  struct timeval now;
  gettimeofday(&now, nullptr);
  unsigned int s = static_cast<unsigned int>(now.tv_sec) ^ static_cast<unsigned int>(now.tv_usec << 12) ^
                   (static_cast<unsigned int>(getpid()) * 2654435761u);
  seed(s);
}

}  // namespace

Mutex& networkHelperLock() {
  static Mutex lock;
  return lock;
}

namespace {
// Built during static initialisation, before any session thread exists.
[[maybe_unused]] Mutex& gBuiltAtStart = networkHelperLock();
}  // namespace

uint32_t our_inet_addr(char const* cp) {
  MutexLocker locker(networkHelperLock());
  return inet_addr(cp);
}

char const* our_inet_ntoa(struct in_addr in) {
  MutexLocker locker(networkHelperLock());
  return inet_ntoa(in);
}

struct hostent* our_gethostbyname(char const* name) {
  MutexLocker locker(networkHelperLock());
  return gethostbyname(name);
}

long our_random() {
  MutexLocker locker(networkHelperLock());
  seedOnceFromProcess();
  return nextValue();
}

void our_srandom(unsigned int seedValue) {
  MutexLocker locker(networkHelperLock());
  seed(seedValue);
}

char* our_initstate(unsigned int seedValue, char* state, size_t n) {
  MutexLocker locker(networkHelperLock());
  if (n < kBreaks[0]) return nullptr;
  char* previous = reinterpret_cast<char*>(&gState[-1]);
  saveRearPosition();
  // Picks the largest type whose size fits: 100 bytes give type 2, as 64 <= 100 < 128.
  int type = 0;
  while (type + 1 < kMaxTypes && n >= kBreaks[type + 1]) ++type;
  gType = type;
  gDegree = kDegrees[type];
  gSeparation = kSeparations[type];
  gState = reinterpret_cast<uint32_t*>(state) + 1;
  gEnd = &gState[gDegree];
  seed(seedValue);
  saveRearPosition();
  return previous;
}

char* our_setstate(char* state) {
  MutexLocker locker(networkHelperLock());
  uint32_t* newState = reinterpret_cast<uint32_t*>(state) + 1;
  uint32_t header = newState[-1];
  int type = static_cast<int>(header % kMaxTypes);
  int rear = static_cast<int>(header / kMaxTypes);
  char* previous = reinterpret_cast<char*>(&gState[-1]);
  // Must come before gState changes, since it writes to the header of the current table.
  saveRearPosition();
  gType = type;
  gDegree = kDegrees[type];
  gSeparation = kSeparations[type];
  gState = newState;
  gEnd = &gState[gDegree];
  if (type != 0) {
    if (rear >= gDegree) rear = 0;
    gRear = &gState[rear];
    // Front is rebuilt from rear: with degree 31 and separation 3, rear 30 puts it at 33 % 31 = 2.
    gFront = &gState[(rear + gSeparation) % gDegree];
  }
  // Keeps the next draw from reseeding over the restored state.
  gSeeded = true;
  return previous;
}

uint32_t our_random32() {
  MutexLocker locker(networkHelperLock());
  // The lock is recursive, so our_random can take it again; holding it here keeps other threads
  // from drawing between the two.
  uint32_t a = static_cast<uint32_t>(our_random());
  uint32_t b = static_cast<uint32_t>(our_random());
  return (b << 31) | a;
}
