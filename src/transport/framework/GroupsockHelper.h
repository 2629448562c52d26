#pragma once
// Socket helpers of the streaming framework. Failures return -1, 0 or false
// and leave the reason as the environment's result message. Any thread, with
// the environment of the caller's session.

#include <netinet/in.h>
#include <sys/time.h>

#include <cstdint>

#include "transport/framework/Port.h"
#include "transport/eventloop/UsageEnvironment.h"

// A non-blocking UDP socket bound to the port on any address (port 0: one
// the system picks).
int setupDatagramSocket(UsageEnvironment& env, Port port);
// A TCP socket, bound to the port when it is not 0.
int setupStreamSocket(UsageEnvironment& env, Port port, bool makeNonBlocking = true);

// Reads one datagram, or what a stream socket has (at most bufferSize bytes).
// With a timeout, waits at most that long (poll(), so any socket number
// works). Returns the byte count; 0 on time-out, at the end of a stream or
// when a non-blocking socket has nothing; -1 on error.
int readSocket(UsageEnvironment& env, int socket, unsigned char* buffer, unsigned bufferSize,
               struct sockaddr_in& fromAddress, struct timeval* timeout = nullptr);

// One datagram to address:port; ttl applies to multicast destinations.
bool writeSocket(UsageEnvironment& env, int socket, struct in_addr address, Port port, uint8_t ttl,
                 unsigned char const* buffer, unsigned bufferSize);

unsigned getSendBufferSize(UsageEnvironment& env, int socket);
unsigned getReceiveBufferSize(UsageEnvironment& env, int socket);
unsigned setSendBufferTo(UsageEnvironment& env, int socket, unsigned requestedSize);
unsigned setReceiveBufferTo(UsageEnvironment& env, int socket, unsigned requestedSize);
// Asks for the size, halving the request until the system takes one that is
// larger than the current size; returns the size in effect.
unsigned increaseSendBufferTo(UsageEnvironment& env, int socket, unsigned requestedSize);
unsigned increaseReceiveBufferTo(UsageEnvironment& env, int socket, unsigned requestedSize);

bool makeSocketNonBlocking(int socket);
bool makeSocketBlocking(int socket);

bool socketJoinGroup(UsageEnvironment& env, int socket, uint32_t groupAddress);
bool socketLeaveGroup(UsageEnvironment& env, int socket, uint32_t groupAddress);

// The local port a socket is bound to.
bool getSourcePort(UsageEnvironment& env, int socket, Port& port);

// This host's own IPv4 address (network order), 0 when none can be found.
uint32_t ourIPAddress(UsageEnvironment& env);

// address in network order.
bool IsMulticastAddress(uint32_t address);
