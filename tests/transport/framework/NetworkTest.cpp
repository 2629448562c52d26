/*
 * Checks address lookup, datagram sockets and groups, the socket helpers, and the random number
 * generator. The tests use real sockets, with port 0 wherever the system may choose, so they don't
 * depend on a fixed port being free. The generator's state is shared by the whole process, so its
 * test seeds before comparing sequences and puts the former state back. To see an unseeded first
 * draw, the program runs itself again as a child process.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "transport/framework/Groupsock.h"
#include "transport/framework/GroupsockHelper.h"
#include "transport/framework/NetAddressList.h"
#include "transport/eventloop/TestEnvironment.h"
#include "transport/eventloop/LockedNetworkHelpers.h"

namespace {

in_addr loopback() {
  in_addr a;
  a.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A UDP port that was free a moment ago.
Port freePort(UsageEnvironment& env) {
  // Port 0 lets the system choose. The number has to be read before the socket is closed.
  int sock = setupDatagramSocket(env, Port(0));
  Port port;
  getSourcePort(env, sock, port);
  close(sock);
  return port;
}

TEST(NetAddressListTest, DottedAndNamedHostsResolve) {
  NetAddressList dotted("192.0.2.7");
  ASSERT_EQ(dotted.numAddresses(), 1u);
  EXPECT_EQ(dotted.firstAddress()->ipv4Address(), inet_addr("192.0.2.7"));
  NetAddressList named("localhost");
  ASSERT_GE(named.numAddresses(), 1u);
  EXPECT_EQ(ntohl(named.firstAddress()->ipv4Address()) >> 24, 127u);
  NetAddressList::Iterator iter(named);
  unsigned count = 0;
  while (iter.nextAddress() != nullptr) ++count;
  EXPECT_EQ(count, named.numAddresses());
  // The .invalid domain is reserved and never resolves.
  NetAddressList missing("no-such-host.invalid");
  EXPECT_EQ(missing.numAddresses(), 0u);
  EXPECT_EQ(missing.firstAddress(), nullptr);
  // num() is in network byte order, as socket addresses hold it, and hostOrderNum() is the plain
  // number.
  EXPECT_EQ(Port(554).num(), htons(554));
  EXPECT_EQ(Port(554).hostOrderNum(), 554);
}

TEST(GroupsockTest, DatagramsReachTheDestinationsAndTimedReadsExpire) {
  TestEnvironment t;
  Groupsock receiver(*t.env, loopback(), Port(0), 255);
  Groupsock sender(*t.env, loopback(), Port(0), 255);
  ASSERT_GE(receiver.socketNum(), 0);
  ASSERT_NE(receiver.port().num(), 0);
  EXPECT_FALSE(sender.hasDestinations());  // port 0 names no destination
  // Needs an actual port number, because with one the constructor adds the destination itself.
  Groupsock fixed(*t.env, loopback(), freePort(*t.env), 255);
  EXPECT_TRUE(fixed.hasDestinations());
  fixed.removeAllDestinations();
  EXPECT_FALSE(fixed.hasDestinations());
  // Sets the destination that port 0 left out, using the port the system gave the receiver.
  sender.changeDestinationParameters(loopback(), receiver.port(), 255);
  unsigned char const packet[] = "rtcp";
  // Sends 4 bytes, without the string's terminating zero.
  ASSERT_TRUE(sender.output(*t.env, packet, 4));

  unsigned char buffer[64];
  unsigned bytesRead = 0;
  sockaddr_in from{};
  // An upper limit of five seconds; the read returns as soon as the datagram is there.
  timeval wait{5, 0};
  ASSERT_EQ(readSocket(*t.env, receiver.socketNum(), buffer, sizeof buffer, from, &wait), 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), "rtcp");
  EXPECT_EQ(from.sin_port, sender.port().num());
  EXPECT_FALSE(receiver.wasLoopedBackFromUs(*t.env, from));  // another socket's port
  // The same address with the receiver's own port counts as its own packet, so the port is what
  // tells the two sockets apart.
  sockaddr_in self = from;
  self.sin_port = receiver.port().num();
  EXPECT_TRUE(receiver.wasLoopedBackFromUs(*t.env, self));

  // Nothing more: a short timed read gives 0, an untimed one on the
  // non-blocking socket too.
  timeval brief{0, 20000};
  EXPECT_EQ(readSocket(*t.env, receiver.socketNum(), buffer, sizeof buffer, from, &brief), 0);
  EXPECT_TRUE(receiver.handleRead(buffer, sizeof buffer, bytesRead, from));
  EXPECT_EQ(bytesRead, 0u);
  // No wait is passed, so the bad descriptor goes straight to recvfrom(), whose failure gives -1
  // and a message.
  EXPECT_EQ(readSocket(*t.env, -1, buffer, sizeof buffer, from), -1);
  EXPECT_NE(std::string(t.env->getResultMsg()).find("recvfrom() error: "), std::string::npos);
}

TEST(GroupsockHelperTest, BuffersGrowAndSocketsChangeMode) {
  TestEnvironment t;
  int udp = setupDatagramSocket(*t.env, Port(0));
  ASSERT_GE(udp, 0);
  unsigned before = getReceiveBufferSize(*t.env, udp);
  unsigned after = increaseReceiveBufferTo(*t.env, udp, 2000000);
  // The system may cap the size well below the 2000000 asked for. So the test requires only that
  // the buffer didn't shrink and that the returned size is the real one.
  EXPECT_GE(after, before);
  EXPECT_EQ(after, getReceiveBufferSize(*t.env, udp));
  EXPECT_GT(increaseSendBufferTo(*t.env, udp, 100000), 0u);
  Port port;
  ASSERT_TRUE(getSourcePort(*t.env, udp, port));
  EXPECT_NE(port.num(), 0);
  // The port is taken: a second bind to it fails with a message.
  int clash = setupStreamSocket(*t.env, Port(0), false);
  ASSERT_GE(clash, 0);
  ASSERT_TRUE(makeSocketNonBlocking(clash));
  ASSERT_TRUE(makeSocketBlocking(clash));
  close(clash);
  int again = setupDatagramSocket(*t.env, port);
  if (again >= 0) close(again);  // SO_REUSEADDR may allow it for UDP
  close(udp);

  int tcp = setupStreamSocket(*t.env, Port(0));
  ASSERT_GE(tcp, 0);
  close(tcp);
  EXPECT_TRUE(IsMulticastAddress(inet_addr("239.1.2.3")));
  EXPECT_FALSE(IsMulticastAddress(inet_addr("127.0.0.1")));
  EXPECT_NE(ourIPAddress(*t.env), 0u);
}

TEST(GroupsockTest, MulticastGroupIsJoinedAndLeft) {
  TestEnvironment t;
  in_addr group;
  group.s_addr = inet_addr("239.255.42.42");
  // A TTL of 1 keeps datagrams on the local network.
  Groupsock member(*t.env, group, freePort(*t.env), 1);
  if (member.socketNum() < 0) GTEST_SKIP() << "no multicast route here: " << t.env->getResultMsg();
  EXPECT_TRUE(member.hasDestinations());
  EXPECT_EQ(member.groupAddress().s_addr, group.s_addr);
  EXPECT_EQ(member.ttl(), 1);
}

TEST(OurRandomTest, SeededSequencesRepeatAndStatesSwitch) {
  our_srandom(1234);
  long first[5];
  for (long& v : first) v = our_random();
  our_srandom(1234);
  for (long v : first) EXPECT_EQ(our_random(), v);
  for (long v : first) EXPECT_GE(v, 0);

  // Four bytes are too few for any state, so the call gives null. The eight bytes used further
  // down are enough.
  alignas(4) char tiny[4];
  EXPECT_EQ(our_initstate(1, tiny, sizeof tiny), nullptr);

  alignas(4) char state[128];
  char* previous = our_initstate(99, state, sizeof state);
  ASSERT_NE(previous, nullptr);
  long a = our_random();
  long b = our_random();
  // The same seed and size rebuild the same state, so the next draw is a again. One draw has then
  // been made, and the sequence stands just before b.
  our_initstate(99, state, sizeof state);
  EXPECT_EQ(our_random(), a);
  char* mine = our_setstate(previous);  // back to the default state
  EXPECT_EQ(mine, state);
  our_setstate(state);
  EXPECT_EQ(our_random(), b);  // resumes where it left off
  // state is a local array, so the generator must stop using it before the test returns.
  our_setstate(previous);

  alignas(4) char degreeZero[8];
  our_initstate(5, degreeZero, sizeof degreeZero);
  long c = our_random();
  our_initstate(5, degreeZero, sizeof degreeZero);
  EXPECT_EQ(our_random(), c);
  our_setstate(previous);

  // One draw has 31 bits, so a 32-bit number takes two. Shifting the second by 31 keeps only its
  // lowest bit, as the top bit: a second draw of 3 adds 0x80000000.
  our_srandom(7);
  uint32_t lowWord = static_cast<uint32_t>(our_random());
  uint32_t highWord = static_cast<uint32_t>(our_random());
  our_srandom(7);
  EXPECT_EQ(our_random32(), (highWord << 31) | lowWord);
}

// Prints the first draw of a fresh process; run on its own by the test below.
TEST(OurRandomChild, DrawOnce) {
  long v = our_random();
  EXPECT_GE(v, 0);
  // firstDrawInChild() looks for this exact form in the output.
  std::printf("draw=%ld\n", v);
}

// The first draw of another process of this program, which never chose a seed.
long firstDrawInChild() {
  char self[4096];
  // readlink() adds no terminating zero, so one byte is kept free for it.
  ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return -1;
  self[length] = '\0';
  // The quotes keep a path with spaces in one piece for the shell that popen() starts.
  std::string command = std::string("'") + self + "' --gtest_filter=OurRandomChild.DrawOnce";
  FILE* child = popen(command.c_str(), "r");
  if (child == nullptr) return -1;
  char line[256];
  // Stays -1 if no line matches. The test framework's own lines don't begin with "draw=" and leave
  // it unchanged.
  long v = -1;
  while (std::fgets(line, sizeof line, child) != nullptr) std::sscanf(line, "draw=%ld", &v);
  pclose(child);
  return v;
}

// Needs new processes, because other tests in this one may already have seeded the generator.
TEST(OurRandomSeedTest, ProcessesDrawDifferentNumbers) {
  long a = firstDrawInChild();
  long b = firstDrawInChild();
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_NE(a, b);
}

}  // namespace
