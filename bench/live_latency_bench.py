#!/usr/bin/env python3
"""Live decoding of one camera stream by one kit player against the ffmpeg CLI; prints a table.

Clips made here by the ffmpeg CLI (libx264 veryfast, one slice a picture, no B-frames, a key
frame a second, sets before every key frame) are served by a small RTSP server in this process
over RTP interleaved in the RTSP connection, paced at the clip's rate, with an RTCP sender
report a second; the session description carries sprop-parameter-sets or not. Each picture's
send time (its last packet written) is kept, so latency is the picture callback's wall-clock
time (the kit: bench live_latency_bench, decoder mode 2, pictures in the decoder's format)
minus the send time of the same picture (pictures are counted from the first; TCP loses
none). For ffmpeg (-rtsp_transport tcp ... -f null -, its own threading) the time is when its
progress report (every 20 ms) first counts the picture, so its figure may be up to 20 ms late.
Pictures per second are those shown over the run, CPU is user+system seconds per second of
run, RSS the peak resident set (ru_maxrss), threads counted in the middle of the run.

Usage: bench/live_latency_bench.py [--build DIR] [-T 12] [--sizes 720p25,1080p60,4k25,4k50]
                                   [--kit-only]
  --build     the build whose bench/live_latency_bench runs (another build compares kits)
"""
import argparse
import base64
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TOP, 'tests', 'peers'))
from fake_rtsp_server import interleaved, nal_units  # noqa: E402

SIZES = {
    '720p25': (1280, 720, 25, '4M'),
    '1080p60': (1920, 1080, 60, '12M'),
    '4k25': (3840, 2160, 25, '24M'),
    '4k50': (3840, 2160, 50, '32M'),
}
MAX_PAYLOAD = 1400
SSRC = 0x4b535452


def make_clip(work, name, seconds):
    width, height, fps, rate = SIZES[name]
    path = os.path.join(work, name + '.h264')
    subprocess.run(['ffmpeg', '-v', 'error', '-y', '-f', 'lavfi', '-i',
                    'testsrc2=size=%dx%d:rate=%d' % (width, height, fps), '-t', str(seconds),
                    '-c:v', 'libx264', '-preset', 'veryfast', '-b:v', rate, '-maxrate', rate,
                    '-bufsize', rate, '-g', str(fps), '-bf', '0', '-pix_fmt', 'yuv420p',
                    '-x264-params', 'scenecut=0', '-f', 'h264', path], check=True)
    return path


def pictures_of(path):
    """The clip's access units, each a list of NAL units (a picture starts at an access unit
    delimiter, a parameter set or SEI after a slice, or a first slice)."""
    with open(path, 'rb') as f:
        units = nal_units(f.read())
    pictures = []
    after_slice = False
    for unit in units:
        kind = unit[0] & 0x1F
        is_slice = kind in (1, 5)
        if not pictures or (kind in (6, 7, 8, 9) and after_slice) or \
                (is_slice and after_slice and unit[1] & 0x80):
            pictures.append([])
        pictures[-1].append(unit)
        after_slice = is_slice
    return pictures


def rtp_bytes(picture, sequence, timestamp):
    """Interleaved RTP packets (channel 0) of one picture, FU-A for large units; the marker on
    the last."""
    payloads = []
    for unit in picture:
        if len(unit) <= MAX_PAYLOAD:
            payloads.append(unit)
            continue
        indicator = (unit[0] & 0xE0) | 28
        body = unit[1:]
        room = MAX_PAYLOAD - 2
        for at in range(0, len(body), room):
            header = unit[0] & 0x1F
            if at == 0:
                header |= 0x80
            if at + room >= len(body):
                header |= 0x40
            payloads.append(bytes([indicator, header]) + body[at:at + room])
    out = []
    for i, payload in enumerate(payloads):
        marker = 0x80 if i == len(payloads) - 1 else 0
        out.append(interleaved(0, struct.pack('!BBHII', 0x80, marker | 96, (sequence + i) & 0xFFFF,
                                              timestamp & 0xFFFFFFFF, SSRC) + payload))
    return b''.join(out), sequence + len(payloads)


def sender_report(timestamp, packets, octets):
    now = time.time()
    return interleaved(1, struct.pack('!BBHIIIIII', 0x80, 200, 6, SSRC, (int(now) + 2208988800) & 0xFFFFFFFF,
                                      int((now % 1) * (1 << 32)), timestamp & 0xFFFFFFFF, packets, octets))


class Server:
    """One client at a time: OPTIONS, DESCRIBE, SETUP (interleaved), PLAY, then the clip once,
    paced; other requests are answered 200. Listens on 127.0.0.1."""

    def __init__(self, pictures, fps, sprop):
        self.pictures = pictures
        self.fps = fps
        self.sprop = sprop
        self.sent = []  # send time of each picture of the last run
        self.listener = socket.socket()
        self.listener.bind(('127.0.0.1', 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self.accept, daemon=True).start()

    def sdp(self):
        fmtp = 'packetization-mode=1'
        if self.sprop:
            sets = [u for u in self.pictures[0] if u[0] & 0x1F in (7, 8)]
            fmtp += ';sprop-parameter-sets=' + ','.join(base64.b64encode(u).decode() for u in sets)
        return ('v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=bench\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\n'
                'a=rtpmap:96 H264/90000\r\na=fmtp:96 %s\r\na=control:track1\r\n' % fmtp)

    def accept(self):
        while True:
            conn, _ = self.listener.accept()
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        lock = threading.Lock()
        buffer = b''
        playing = threading.Event()
        while True:
            while b'\r\n\r\n' not in buffer:
                data = conn.recv(65536)
                if not data:
                    playing.set()
                    return
                buffer += data
                while buffer[:1] == b'$' and len(buffer) >= 4:  # RTCP from the client
                    length = struct.unpack('!H', buffer[2:4])[0]
                    if len(buffer) < 4 + length:
                        break
                    buffer = buffer[4 + length:]
            end = buffer.index(b'\r\n\r\n') + 4
            text = buffer[:end].decode('latin-1')
            buffer = buffer[end:]
            match = re.search(r'(?im)^content-length:\s*(\d+)', text)
            if match:
                buffer = buffer[int(match.group(1)):]
            method = text.split(' ', 1)[0]
            cseq = (re.search(r'(?im)^cseq:\s*(\d+)', text) or re.search('()', '')).group(1)
            headers = 'CSeq: %s\r\n' % cseq
            body = ''
            if method == 'OPTIONS':
                headers += 'Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER\r\n'
            elif method == 'DESCRIBE':
                body = self.sdp()
                headers += 'Content-Type: application/sdp\r\nContent-Base: %s/\r\n' % text.split(' ')[1]
            elif method == 'SETUP':
                headers += 'Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\nSession: 12345678;timeout=60\r\n'
            elif method in ('PLAY', 'GET_PARAMETER', 'TEARDOWN'):
                headers += 'Session: 12345678\r\n'
            if body:
                headers += 'Content-Length: %d\r\n' % len(body)
            with lock:
                conn.sendall(('RTSP/1.0 200 OK\r\n%s\r\n%s' % (headers, body)).encode('latin-1'))
            if method == 'PLAY' and not playing.is_set():
                playing.set()
                threading.Thread(target=self.stream, args=(conn, lock), daemon=True).start()
            if method == 'TEARDOWN':
                conn.close()
                return

    def stream(self, conn, lock):
        sent = []
        self.sent = sent
        sequence = 0
        octets = 0
        step = 90000 // self.fps
        start = time.time()
        last_report = 0.0
        try:
            for index, picture in enumerate(self.pictures):
                due = start + index / float(self.fps)
                delay = due - time.time()
                if delay > 0:
                    time.sleep(delay)
                data, sequence = rtp_bytes(picture, sequence, index * step)
                octets += len(data)
                with lock:
                    if time.time() - last_report >= 1.0:
                        last_report = time.time()
                        conn.sendall(sender_report(index * step, sequence, octets))
                    conn.sendall(data)
                sent.append(time.time())
        except OSError:
            pass


def percentile(values, q):
    if not values:
        return float('nan')
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * (len(ordered) - 1) + 0.5))]


def measure(command, seconds, stop_after=None):
    """Runs the command (interrupted after stop_after seconds when given); returns (CPU
    seconds, peak RSS kB, threads in the middle, lines with their arrival times)."""
    proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            stdin=subprocess.DEVNULL)
    if stop_after is not None:
        # SIGTERM ends ffmpeg as SIGINT does (which a background job may have ignored); a
        # child that does not end is killed.
        for after, sig in ((stop_after, signal.SIGTERM), (stop_after + 10, signal.SIGKILL)):
            timer = threading.Timer(after, lambda s=sig: proc.poll() is None and proc.send_signal(s))
            timer.daemon = True
            timer.start()
    lines = []
    threads = [0]

    def count_threads():
        time.sleep(seconds / 2.0)
        try:
            with open('/proc/%d/status' % proc.pid) as f:
                threads[0] = int(re.search(r'Threads:\s*(\d+)', f.read()).group(1))
        except (OSError, AttributeError):
            pass

    counter = threading.Thread(target=count_threads, daemon=True)
    counter.start()
    for raw in proc.stdout:
        lines.append((time.time(), raw.decode('latin-1').strip()))
    _, _, usage = os.wait4(proc.pid, 0)
    counter.join()
    return usage.ru_utime + usage.ru_stime, usage.ru_maxrss, threads[0], lines


def kit_run(build, url, seconds):
    cpu, rss, threads, lines = measure([os.path.join(build, 'bench', 'live_latency_bench'), url,
                                        str(seconds)], seconds)
    shown = [float(text.split()[1]) for _, text in lines if text.startswith('picture ')]
    return cpu, rss, threads, shown


def ffmpeg_run(url, seconds):
    command = ['ffmpeg', '-nostdin', '-v', 'error', '-rtsp_transport', 'tcp', '-i', url, '-t', str(seconds),
               '-f', 'null', '-', '-progress', 'pipe:1', '-stats_period', '0.02']
    # The clip ends but the session stays: ffmpeg is stopped as a user would.
    cpu, rss, threads, lines = measure(command, seconds, stop_after=seconds)
    shown = []
    for at, text in lines:
        if text.startswith('frame='):
            count = int(text.split('=')[1])
            while len(shown) < count:
                shown.append(at)
    return cpu, rss, threads, shown


def row(name, sent, result, seconds):
    cpu, rss, threads, shown = result
    latencies = [(t - s) * 1000.0 for t, s in zip(shown, sent)]
    span = shown[-1] - shown[0] if len(shown) > 1 else 0.0
    rate = (len(shown) - 1) / span if span > 0 else 0.0
    return '%-24s %7d %7.1f %8.1f %8.1f %8.1f %7.2f %8.0f %7d' % (
        name, len(shown), rate, percentile(latencies, 0.5), percentile(latencies, 0.95),
        latencies[-1] if latencies else float('nan'), cpu / seconds, rss / 1024.0, threads)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--build', default=os.path.join(TOP, 'build'))
    parser.add_argument('-T', type=int, default=12)
    parser.add_argument('--sizes', default='720p25,1080p60,4k25,4k50')
    parser.add_argument('--kit-only', action='store_true', help='no ffmpeg runs (another build of the kit)')
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix='live-latency-')
    print('%-24s %7s %7s %8s %8s %8s %7s %8s %7s' % ('case', 'pics', 'pics/s', 'lat50ms', 'lat95ms',
                                                     'lastms', 'cpu', 'rssMB', 'threads'), flush=True)
    for size in args.sizes.split(','):
        clip = make_clip(work, size, args.T)
        pictures = pictures_of(clip)
        fps = SIZES[size][2]
        for sprop in (True, False):
            server = Server(pictures, fps, sprop)
            url = 'rtsp://127.0.0.1:%d/live' % server.port
            label = '%s %s' % (size, 'sprop' if sprop else 'no-sprop')
            # The run lasts the clip and a second for the pictures still on their way.
            kit = kit_run(args.build, url, args.T + 2)
            print(row('kit ' + label, server.sent, kit, args.T + 2), flush=True)
            if not args.kit_only:
                theirs = ffmpeg_run(url, args.T + 2)
                print(row('ffmpeg ' + label, server.sent, theirs, args.T + 2), flush=True)
        os.remove(clip)
    print('clip pictures sent per run: T=%d s at the clip rate; load average %s' % (
        args.T, open('/proc/loadavg').read().split()[0]))


if __name__ == '__main__':
    main()
