#!/usr/bin/env python3
"""Seeded lossy UDP relay on 127.0.0.1 for RTP tests (any python3; no GStreamer needed).

Forwards datagrams arriving on a listen port to a target port, dropping, duplicating and
reordering them at the given rates with a seeded random generator, so a run can be repeated
exactly. With --rtcp the pair of ports one above (listen+1 -> target+1) is relayed too, without
loss. Datagrams the target sends back to a relay port go to the last sender seen on that port,
unchanged (RTCP receiver reports find their way back).

Once it listens it prints exactly one line on standard output:
  udp-relay rtp=<listen port> rtcp=<listen port + 1 or 0>
and at exit one line on standard error:
  udp-relay stats received=N sent=N dropped=N duplicated=N reordered=N edge-dropped=N
edge-dropped counts the dropped datagrams before the first one passed on and after the last
one: a receiver cannot tell those from datagrams that were never sent.

Usage: udp_relay.py --target PORT [--listen PORT] [--rtcp] [--drop 0.05] [--duplicate 0.02]
                    [--reorder 0.05] [--reorder-depth 3] [--seed 1] [--limit N]
                    [--max-lifetime 120]
  --listen 0 (default) lets the system pick; with --rtcp the system picks an even port whose
  successor is free too. A reordered datagram is held back and sent after 1..depth later
  ones (or after 50 ms of silence). --limit N handles only the first N datagrams: later ones
  are read and discarded, uncounted, and the statistics line is printed (on standard error)
  as soon as the N-th has been handled, so the figures follow from the seed alone. Exits when its parent goes away, after --max-lifetime
  seconds, or on SIGTERM.
"""
import argparse
import os
import random
import select
import signal
import socket
import sys
import time

PARENT = os.getppid()
LOOPBACK = '127.0.0.1'


def udp_socket():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)  # bursts of video
    return s


def bind_pair(want_rtcp, port):
    """Binds the RTP socket (and the RTCP one at port + 1)."""
    for _ in range(64):
        rtp = udp_socket()
        rtp.bind((LOOPBACK, port))
        if not want_rtcp:
            return rtp, None
        got = rtp.getsockname()[1]
        if got % 2 == 0:
            rtcp = udp_socket()
            try:
                rtcp.bind((LOOPBACK, got + 1))
                return rtp, rtcp
            except OSError:
                rtcp.close()
        rtp.close()
        if port:
            break
    sys.exit('udp_relay: no free port pair')


class Stats:
    def __init__(self):
        self.received = self.sent = self.dropped = self.duplicated = self.reordered = 0
        self.passed_any = False
        self.leading = 0   # dropped before the first datagram passed on
        self.trailing = 0  # dropped since the last one

    def drop(self):
        self.dropped += 1
        if self.passed_any:
            self.trailing += 1
        else:
            self.leading += 1

    def passed(self):
        self.passed_any = True
        self.trailing = 0

    def line(self):
        return ('udp-relay stats received=%d sent=%d dropped=%d duplicated=%d reordered=%d '
                'edge-dropped=%d' % (self.received, self.sent, self.dropped, self.duplicated,
                                     self.reordered, self.leading + self.trailing))


def main():
    parser = argparse.ArgumentParser(description='Seeded lossy UDP relay (see the header).')
    parser.add_argument('--target', type=int, required=True)
    parser.add_argument('--listen', type=int, default=0)
    parser.add_argument('--rtcp', action='store_true')
    parser.add_argument('--drop', type=float, default=0.0)
    parser.add_argument('--duplicate', type=float, default=0.0)
    parser.add_argument('--reorder', type=float, default=0.0)
    parser.add_argument('--reorder-depth', type=int, default=3)
    parser.add_argument('--seed', type=int, default=1)
    parser.add_argument('--limit', type=int, default=0)
    parser.add_argument('--max-lifetime', type=float, default=120.0)
    args = parser.parse_args()

    rng = random.Random(args.seed)
    stats = Stats()
    rtp, rtcp = bind_pair(args.rtcp, args.listen)
    target_rtp = (LOOPBACK, args.target)
    target_rtcp = (LOOPBACK, args.target + 1)
    senders = {}  # socket -> last address that sent to it from outside the target
    held = []     # [datagrams still to pass, payload]
    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(1))

    print('udp-relay rtp=%d rtcp=%d' % (rtp.getsockname()[1],
                                        rtcp.getsockname()[1] if rtcp else 0), flush=True)

    def send(data):
        rtp.sendto(data, target_rtp)
        stats.sent += 1

    def release(all_of_them=False):
        for item in list(held):
            item[0] -= 1
            if all_of_them or item[0] <= 0:
                held.remove(item)
                send(item[1])

    def forward(data):
        stats.received += 1
        r = rng.random()
        if r < args.drop:
            stats.drop()
            return
        stats.passed()
        if r < args.drop + args.reorder:
            stats.reordered += 1
            held.append([rng.randint(1, max(1, args.reorder_depth)), data])
            return
        send(data)
        if rng.random() < args.duplicate:
            stats.duplicated += 1
            send(data)
        release()

    deadline = time.monotonic() + args.max_lifetime
    sockets = [s for s in (rtp, rtcp) if s]
    while not stopping and time.monotonic() < deadline and os.getppid() == PARENT:
        try:
            ready, _, _ = select.select(sockets, [], [], 0.05)
        except InterruptedError:
            continue
        if not ready:
            release(all_of_them=True)  # silence: let held datagrams go
            continue
        for s in ready:
            try:
                data, peer = s.recvfrom(65536)
            except OSError:
                continue
            target = target_rtp if s is rtp else target_rtcp
            if peer == target:
                if s in senders:
                    s.sendto(data, senders[s])
                continue
            senders[s] = peer
            if s is rtp:
                if args.limit and stats.received >= args.limit:
                    continue
                forward(data)
                if args.limit and stats.received == args.limit:
                    release(all_of_them=True)
                    print(stats.line(), file=sys.stderr, flush=True)
            else:
                s.sendto(data, target_rtcp)
    release(all_of_them=True)
    print(stats.line(), file=sys.stderr, flush=True)


if __name__ == '__main__':
    main()
