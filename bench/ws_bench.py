#!/usr/bin/env python3
"""strobin's CPU on WebSocket streams (ws:// and wss://) against the same on RTSP; prints a
table.

The RTSP benchmark's pre-encoded 720p25 H.264 clip is served at its frame rate by
tests/peers/fake_ws_stream_server.py (WebSocket stream protocol, one NAL unit per
message; a second one over TLS with a CA made here with the openssl CLI, which strobin
trusts through SSL_CERT_FILE) and by bench/rtsp_bench_server.py (GStreamer, no
encoding). On each:
  strobin -n N (decode on, BGR) and strobin -n N -d (decode off), over T seconds.
The ws://, wss:// and RTSP strobins of one mode run side by side, started together, so
that all see the same load of the machine. CPU is strobin's user+system seconds per
stream-second. Goals: ws:// <= 1.0x RTSP with decoding off, parity with it on; wss://
within 1.3x ws://.

Usage: bench/ws_bench.py [--build DIR] [-T 20] [-n 16]
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TOP, 'bench'))
from rtsp_bench import make_clip, start_server  # noqa: E402
from measure import Run, load_average  # noqa: E402


def make_certificates(work):
    """A CA and a server certificate for 127.0.0.1 that it signed: (ca, certificate, key)."""
    def openssl(*args):
        subprocess.run(['openssl'] + list(args), check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    ca, ca_key = os.path.join(work, 'ca.pem'), os.path.join(work, 'ca.key')
    certificate, key = os.path.join(work, 'server.pem'), os.path.join(work, 'server.key')
    request, ext = os.path.join(work, 'server.csr'), os.path.join(work, 'server.ext')
    openssl('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', ca_key, '-out', ca,
            '-days', '2', '-subj', '/CN=bench-ca')
    openssl('req', '-newkey', 'rsa:2048', '-nodes', '-keyout', key, '-out', request,
            '-subj', '/CN=127.0.0.1')
    with open(ext, 'w') as f:
        f.write('subjectAltName=IP:127.0.0.1\n')
    openssl('x509', '-req', '-in', request, '-CA', ca, '-CAkey', ca_key, '-CAcreateserial',
            '-out', certificate, '-days', '2', '-extfile', ext)
    return ca, certificate, key


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--build', default=os.path.join(TOP, 'build'))
    parser.add_argument('-T', type=int, default=20)
    parser.add_argument('-n', type=int, default=16)
    args = parser.parse_args()
    strobin = os.path.join(args.build, 'strobin', 'strobin')
    T, n = args.T, args.n
    work = tempfile.mkdtemp(prefix='ks_ws_bench_')
    servers = []
    try:
        # One slice per picture: the WebSocket server sends one NAL unit per message.
        clip = make_clip(work, T + 40, 'slices=1:sliced-threads=0')
        rtsp, port = start_server(clip)
        servers.append(rtsp)
        rtsp_url = 'rtsp://127.0.0.1:%d/clip' % port

        script = os.path.join(work, 'script.json')
        with open(script, 'w') as f:
            json.dump({'media': {'file': clip, 'video': 'h264', 'audio': False},
                       'connections': [[{'expect': 'init'}, {'answer': {}}, {'expect': 'play'},
                                        {'stream': {'loop': True, 'realtime': True}}]]}, f)
        ca, certificate, key = make_certificates(work)
        # The wss:// players trust the bench's CA (OpenSSL's default places honour it).
        os.environ['SSL_CERT_FILE'] = ca
        urls = []
        for tls in (False, True):
            command = ['/usr/bin/python3',
                       os.path.join(TOP, 'tests', 'peers', 'fake_ws_stream_server.py'),
                       '--script', script, '--log', os.path.join(work, 'log%d.jsonl' % tls),
                       '--max-lifetime', str(4 * T + 120)]
            if tls:
                command += ['--cert', certificate, '--key', key]
            ws = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            servers.append(ws)
            port = int(re.search(r'PORT (\d+)', ws.stdout.readline().decode()).group(1))
            urls.append('%s://127.0.0.1:%d/stream?objid=1&streamnum=0' %
                        ('wss' if tls else 'ws', port))
        urls.append(rtsp_url)

        def cpu(extra):
            # All players at once: [ws://, wss://, RTSP].
            run = Run([[strobin, '-u', url, '-n', str(n), '-i', '1', '-t', str(T)] + extra
                       for url in urls], T)
            frames = [len(re.findall(r'^\[\d+\] Got \d+ frames', text, re.M))
                      for text in run.texts()]
            return [c / (n * T) for c in run.cpus], frames

        def ratio(a, b):
            return '%.2fx' % (a / b) if b else '-'

        rows = []
        loads = [load_average()]
        for label, extra, goal in (('decode on (BGR)', [], '~1.0x'),
                                   ('decode off (-d)', ['-d'], '<= 1.0x')):
            (ws_cpu, wss_cpu, rtsp_cpu), lines = cpu(extra)
            rows.append(('%s, %d streams: CPU s per stream-s' % (label, n),
                         '%.4f' % ws_cpu, '%.4f' % wss_cpu, '%.4f' % rtsp_cpu,
                         'ws/RTSP %s (goal %s), wss/ws %s (goal <= 1.3x)' %
                         (ratio(ws_cpu, rtsp_cpu), goal, ratio(wss_cpu, ws_cpu))))
            rows.append(('%s: progress lines (100 frames each)' % label,
                         str(lines[0]), str(lines[1]), str(lines[2]), ''))
        loads.append(load_average())
        header = ('measure (T=%d s)' % T, 'ws://', 'wss://', 'RTSP', 'ratios')
        width = max(len(r[0]) for r in rows + [header])
        for r in [header] + rows:
            print('%-*s  %10s  %10s  %10s  %s' % ((width,) + tuple(r)))
        print('load average at start: %s, at the end: %s' % tuple(loads))
    finally:
        for server in servers:
            server.terminate()
            server.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    sys.exit(main())
