#!/usr/bin/env python3
"""RTSP probe server for the benchmarks: an H.264 Annex B clip sent as RTP interleaved in the
RTSP connection, paced at the clip's rate, optionally with a seeded share of its packets left
out (any python3).

Every client that plays gets the clip from its start, cut into packets as a camera does
(one NAL unit per packet, FU-A fragments of at most --mtu bytes, the marker on each
picture's last packet) and the same packets lost (the generator is seeded per client with
--seed), so the kit and the ffmpeg CLI on one server see the same stream. A lost packet
still takes its sequence number. An RTCP sender report goes every second on channel 1.
The send time of each picture (its last packet written) is kept for the last client that
played. After the clip the connection is closed (or, in process, left open if asked).

As a program (bench/loss_bench.py): listens on 127.0.0.1 at a port the system picks and
prints "rtsp-port <n> pictures <n>"; ends when its parent goes away, after --max-lifetime
seconds or on SIGTERM. In process (bench/live_latency_bench.py): ProbeServer(...).start().

Usage: rtsp_probe_server.py --file clip.h264 [--fps 25] [--loss 0.05] [--seed 1] [--mtu 1400]
                            [--max-lifetime 300]
"""
import argparse
import base64
import random
import socket
import struct
import threading
import time

from parent_watch import watch_parent

SSRC = 0x4C4F5353
SESSION = '4C4F5353'


def nal_units(data):
    units, start, i = [], None, 0
    n = len(data)
    while i + 3 <= n:
        if data[i] == 0 and data[i + 1] == 0 and data[i + 2] == 1:
            if start is not None:
                end = i
                while end > start and data[end - 1] == 0:
                    end -= 1
                units.append(data[start:end])
            i += 3
            start = i
        else:
            i += 1
    if start is not None and start < n:
        units.append(data[start:])
    return [u for u in units if u]


def pictures(units):
    """The access units, each a list of NAL units: a picture starts at an access unit
    delimiter, SEI or parameter set after a slice, or at a first slice after a slice."""
    pics, slice_seen = [], False
    for u in units:
        t = u[0] & 0x1F
        is_slice = 1 <= t <= 5
        first_slice = is_slice and len(u) > 1 and (u[1] & 0x80) != 0
        if not pics or (slice_seen and (t in (6, 7, 8, 9) or first_slice)):
            pics.append([])
            slice_seen = False
        pics[-1].append(u)
        if is_slice:
            slice_seen = True
    return pics


def read_clip(path):
    """(pictures, sprop-parameter-sets text of the first sequence and picture parameter sets)."""
    with open(path, 'rb') as f:
        units = nal_units(f.read())
    sps = next(u for u in units if u[0] & 0x1F == 7)
    pps = next(u for u in units if u[0] & 0x1F == 8)
    return pictures(units), base64.b64encode(sps).decode() + ',' + base64.b64encode(pps).decode()


def payloads(pic, mtu):
    """(payload, marker) of one picture's packets."""
    out = []
    for n, u in enumerate(pic):
        last_unit = n + 1 == len(pic)
        if len(u) <= mtu:
            out.append((u, last_unit))
            continue
        indicator = (u[0] & 0xE0) | 28
        at = 1
        while at < len(u):
            size = min(mtu, len(u) - at)
            first, last = at == 1, at + size == len(u)
            header = bytes([indicator, (0x80 if first else 0) | (0x40 if last else 0) | (u[0] & 0x1F)])
            out.append((header + u[at:at + size], last and last_unit))
            at += size
    return out


def interleaved(channel, packet):
    return b'$' + bytes([channel]) + struct.pack('>H', len(packet)) + packet


def sender_report(rtp_time, packets, octets):
    now = time.time() + 2208988800
    sec = int(now)
    frac = int((now - sec) * (1 << 32)) & 0xFFFFFFFF
    return struct.pack('>BBHIIIIII', 0x80, 200, 6, SSRC, sec & 0xFFFFFFFF, frac, rtp_time & 0xFFFFFFFF,
                       packets, octets)


class Client(threading.Thread):
    """One connection: OPTIONS, DESCRIBE, SETUP (interleaved only), PLAY, then the clip once;
    other requests are answered 200."""

    def __init__(self, conn, server):
        super().__init__(daemon=True)
        self.conn, self.server = conn, server
        self.lock = threading.Lock()
        self.playing = False
        self.stop = threading.Event()

    def send(self, data):
        with self.lock:
            self.conn.sendall(data)

    def reply(self, cseq, lines=(), body=b''):
        head = 'RTSP/1.0 200 OK\r\nCSeq: %s\r\n' % cseq + ''.join(l + '\r\n' for l in lines)
        if body:
            head += 'Content-Length: %d\r\n' % len(body)
        self.send((head + '\r\n').encode() + body)

    def read_request(self, reader):
        while True:
            first = reader.read(1)
            if not first:
                return None
            if first == b'$':  # the client's RTCP
                head = reader.read(3)
                if len(head) < 3:
                    return None
                reader.read(struct.unpack('>H', head[1:])[0])
                continue
            line = first + reader.readline()
            lines = [line.decode('latin-1').strip()]
            while True:
                l = reader.readline()
                if not l:
                    return None
                l = l.decode('latin-1').strip()
                if not l:
                    break
                lines.append(l)
            headers = {}
            for l in lines[1:]:
                k, _, v = l.partition(':')
                headers[k.strip().lower()] = v.strip()
            if int(headers.get('content-length', '0')):
                reader.read(int(headers['content-length']))
            return lines[0].split(' '), headers

    def sdp(self):
        fmtp = 'packetization-mode=1'
        if self.server.sprop:
            fmtp += ';sprop-parameter-sets=' + self.server.sprop
        return ('v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=probe\r\nt=0 0\r\na=control:*\r\n'
                'm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 %s\r\n'
                'a=control:track1\r\n' % fmtp)

    def run(self):
        reader = self.conn.makefile('rb')
        try:
            while True:
                request = self.read_request(reader)
                if request is None:
                    break
                (method, url, *_), headers = request
                cseq = headers.get('cseq', '0')
                if method == 'OPTIONS':
                    self.reply(cseq, ['Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER'])
                elif method == 'DESCRIBE':
                    base = url if url.endswith('/') else url + '/'
                    self.reply(cseq, ['Content-Base: ' + base, 'Content-Type: application/sdp'],
                               self.sdp().encode())
                elif method == 'SETUP':
                    if 'interleaved' not in headers.get('transport', ''):
                        self.send(('RTSP/1.0 461 Unsupported Transport\r\nCSeq: %s\r\n\r\n' % cseq).encode())
                        continue
                    self.reply(cseq, ['Transport: RTP/AVP/TCP;unicast;interleaved=0-1',
                                      'Session: %s;timeout=60' % SESSION])
                elif method == 'PLAY':
                    self.reply(cseq, ['Session: ' + SESSION, 'Range: npt=0.000-',
                                      'RTP-Info: url=%s;seq=1;rtptime=0' % url])
                    if not self.playing:
                        self.playing = True
                        threading.Thread(target=self.stream, daemon=True).start()
                elif method == 'TEARDOWN':
                    self.reply(cseq, ['Session: ' + SESSION])
                    break
                else:
                    self.reply(cseq, ['Session: ' + SESSION])
        except OSError:
            pass
        self.stop.set()
        try:
            self.conn.close()
        except OSError:
            pass

    def stream(self):
        server = self.server
        rng = random.Random(server.seed)
        sent_at = []
        server.sent = sent_at
        step = 90000 // server.fps
        seq, packets, octets = 1, 0, 0
        start = time.monotonic()
        next_report = start
        try:
            for i, pic in enumerate(server.pics):
                due = start + i / server.fps
                while not self.stop.is_set() and time.monotonic() < due:
                    time.sleep(min(0.005, max(0.0, due - time.monotonic())))
                if self.stop.is_set():
                    return
                ts = i * step
                out = []
                if time.monotonic() >= next_report:
                    out.append(interleaved(1, sender_report(ts, packets, octets)))
                    next_report += 1.0
                for payload, marker in payloads(pic, server.mtu):
                    if rng.random() >= server.loss:
                        header = struct.pack('>BBHII', 0x80, (0x80 if marker else 0) | 96, seq & 0xFFFF,
                                             ts & 0xFFFFFFFF, SSRC)
                        out.append(interleaved(0, header + payload))
                        packets += 1
                        octets += len(payload)
                    seq += 1
                self.send(b''.join(out))
                sent_at.append(time.time())
            if not server.close_after_clip:
                return
            time.sleep(1.0)
        except OSError:
            return
        self.stop.set()
        try:
            self.conn.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


class ProbeServer:
    """Listens on 127.0.0.1 at a port the system picks; sent holds the send time (time.time())
    of each picture for the last client that played."""

    def __init__(self, pics, fps, sprop=None, loss=0.0, seed=1, mtu=1400, close_after_clip=True):
        self.pics, self.fps, self.sprop = pics, fps, sprop
        self.loss, self.seed, self.mtu = loss, seed, mtu
        self.close_after_clip = close_after_clip
        self.sent = []
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(('127.0.0.1', 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]

    def serve(self):
        while True:
            conn, _ = self.listener.accept()
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            Client(conn, self).start()

    def start(self):
        threading.Thread(target=self.serve, daemon=True).start()
        return self


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--file', required=True)
    parser.add_argument('--fps', type=int, default=25)
    parser.add_argument('--loss', type=float, default=0.0)
    parser.add_argument('--seed', type=int, default=1)
    parser.add_argument('--mtu', type=int, default=1400)
    parser.add_argument('--max-lifetime', type=float, default=300)
    args = parser.parse_args()
    pics, sprop = read_clip(args.file)
    server = ProbeServer(pics, args.fps, sprop, args.loss, args.seed, args.mtu)
    watch_parent(args.max_lifetime)
    print('rtsp-port %d pictures %d' % (server.port, len(pics)), flush=True)
    server.serve()


if __name__ == '__main__':
    main()
