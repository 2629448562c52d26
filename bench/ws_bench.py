#!/usr/bin/env python3
"""strobin's CPU on WebSocket streams against the same on RTSP; prints a table.

The RTSP benchmark's pre-encoded 720p25 H.264 clip is served at its frame rate by
tests/peers/fake_ws_stream_server.py (WebSocket stream protocol, one NAL unit per
message) and by bench/rtsp_bench_server.py (GStreamer, no encoding). On each:
  strobin -n N (decode on, BGR) and strobin -n N -d (decode off), over T seconds.
The WebSocket and the RTSP strobin of one mode run side by side, started together, so
that both see the same load of the machine. CPU is strobin's user+system seconds per
stream-second. Goal: WebSocket <= 1.0x RTSP with decoding off, parity with it on.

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
from measure import Run, load_average, print_table  # noqa: E402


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
        ws = subprocess.Popen(['/usr/bin/python3',
                               os.path.join(TOP, 'tests', 'peers', 'fake_ws_stream_server.py'),
                               '--script', script, '--log', os.path.join(work, 'log.jsonl'),
                               '--max-lifetime', str(4 * T + 120)],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        servers.append(ws)
        port = int(re.search(r'PORT (\d+)', ws.stdout.readline().decode()).group(1))
        ws_url = 'ws://127.0.0.1:%d/stream?objid=1&streamnum=0' % port

        def cpu(extra):
            # Both players at once: [WebSocket, RTSP].
            run = Run([[strobin, '-u', url, '-n', str(n), '-i', '1', '-t', str(T)] + extra
                       for url in (ws_url, rtsp_url)], T)
            frames = [len(re.findall(r'^\[\d+\] Got \d+ frames', text, re.M))
                      for text in run.texts()]
            return [c / (n * T) for c in run.cpus], frames

        rows = []
        loads = [load_average()]
        for label, extra, goal in (('decode on (BGR)', [], 'goal ~1.0x'),
                                   ('decode off (-d)', ['-d'], 'goal <= 1.0x')):
            (ws_cpu, rtsp_cpu), (ws_lines, rtsp_lines) = cpu(extra)
            rows.append(('%s, %d streams: CPU s per stream-s' % (label, n), '%.4f' % ws_cpu,
                         '%.4f' % rtsp_cpu,
                         '%.2fx (%s)' % (ws_cpu / rtsp_cpu if rtsp_cpu else 0, goal)))
            rows.append(('%s: progress lines (100 frames each)' % label, str(ws_lines),
                         str(rtsp_lines), ''))
        loads.append(load_average())
        print_table(('measure (T=%d s)' % T, 'WebSocket', 'RTSP', 'ratio'), rows)
        print('load average at start: %s, at the end: %s' % tuple(loads))
    finally:
        for server in servers:
            server.terminate()
            server.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    sys.exit(main())
