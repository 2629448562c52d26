#!/usr/bin/env python3
"""strobin's memory on WebSocket streams at two descriptor limits; prints a table.

N players (decode off) play one looping H.264 clip from tests/peers/fake_ws_stream_server.py
for T seconds, once with the process's descriptor limit reported as 1,024 and once as
1,048,576 (a container's usual default), through bench/open_max_stand_in.c loaded with
LD_PRELOAD (built here with cc). The figure is strobin's peak resident set. Goal: the two
within 10% of each other (what a player's library context takes must not follow the limit).

Usage: bench/ws_memory_bench.py [--build DIR] [--clip FILE] [-T 12] [-n 16]
  --clip: an H.264 clip (default the producer tests' fixture, DIR/fixtures/h264_aac.mov)
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TOP, 'bench'))
from measure import print_table, rss_kb  # noqa: E402

LIMITS = (1024, 1048576)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--build', default=os.path.join(TOP, 'build'))
    parser.add_argument('--clip')
    parser.add_argument('-T', type=int, default=12)
    parser.add_argument('-n', type=int, default=16)
    args = parser.parse_args()
    strobin = os.path.join(args.build, 'strobin', 'strobin')
    clip = args.clip or os.path.join(args.build, 'fixtures', 'h264_aac.mov')
    if not os.path.exists(clip):
        sys.exit('%s is missing: run the WebSocket producer tests once to make it' % clip)
    work = tempfile.mkdtemp(prefix='ks_ws_memory_bench_')
    server = None
    try:
        stand_in = os.path.join(work, 'open_max_stand_in.so')
        subprocess.run(['cc', '-shared', '-fPIC', '-O2', '-o', stand_in,
                        os.path.join(TOP, 'bench', 'open_max_stand_in.c'), '-ldl'], check=True)
        script = os.path.join(work, 'script.json')
        with open(script, 'w') as f:
            json.dump({'media': {'file': clip, 'video': 'h264', 'audio': False},
                       'connections': [[{'expect': 'init'}, {'answer': {}}, {'expect': 'play'},
                                        {'stream': {'loop': True, 'realtime': True}}]]}, f)
        log = os.path.join(work, 'log.jsonl')
        server = subprocess.Popen(['/usr/bin/python3',
                                   os.path.join(TOP, 'tests', 'peers', 'fake_ws_stream_server.py'),
                                   '--script', script, '--log', log,
                                   '--max-lifetime', str(len(LIMITS) * (args.T + 30))],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        port = int(re.search(r'PORT (\d+)', server.stdout.readline().decode()).group(1))
        url = 'ws://127.0.0.1:%d/stream?objid=1&streamnum=0' % port

        rows = []
        peaks = []
        for limit in LIMITS:
            env = dict(os.environ, LD_PRELOAD=stand_in, KS_OPEN_MAX=str(limit))
            with tempfile.TemporaryFile() as out:
                player = subprocess.Popen([strobin, '-u', url, '-n', str(args.n), '-d', '-i', '1',
                                           '-t', str(args.T)], stdout=out,
                                          stderr=subprocess.DEVNULL, env=env)
                peak = 0
                while player.poll() is None:
                    peak = max(peak, rss_kb(player.pid))
                    time.sleep(0.2)
                out.seek(0)
                lines = len(re.findall(rb'^\[\d+\] Got \d+ frames', out.read(), re.M))
            peaks.append(peak)
            rows.append(('peak RSS, limit %d (MB)' % limit, '%.1f' % (peak / 1024.0), '',
                         'progress lines: %d' % lines))
        ratio = peaks[1] / peaks[0] if peaks[0] else 0
        rows.append(('RSS at 1,048,576 / at 1,024', '%.2fx' % ratio, '', 'goal <= 1.10x'))
        print_table(('measure (%d players, decode off, T=%d s)' % (args.n, args.T), 'strobin',
                     '', ''), rows)
    finally:
        if server is not None:
            server.terminate()
            server.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    sys.exit(main())
