#!/usr/bin/env python3
"""CPU benchmark of strobin against ffmpeg on the same HTTP motion-JPEG stream; prints a table.

tests/peers/mjpeg_server.py serves 720p25 pictures (made once by the ffmpeg CLI)
as multipart/x-mixed-replace over HTTP/1.0. Both sides decode to BGR with one
decoder thread over the same window of T seconds:
  strobin -u URL -n N -i 1 -t T            (one process, N players)
  N x ffmpeg -threads 1 -f mpjpeg -i URL -t T -pix_fmt bgr24 -f null -
CPU is user+system seconds per stream-second of the client processes; frames
are what each side decoded (strobin's "Got n frames" lines, ffmpeg's -stats
frame count).

Usage: bench/mjpeg_bench.py [--build DIR] [-T 20] [-n 8]
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TOP, 'bench'))
from measure import Run, print_table  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--build', default=os.path.join(TOP, 'build'))
    parser.add_argument('-T', type=int, default=20)
    parser.add_argument('-n', type=int, default=8)
    args = parser.parse_args()
    strobin = os.path.join(args.build, 'strobin', 'strobin')
    T, n = args.T, args.n
    work = tempfile.mkdtemp(prefix='ks_mjpeg_bench_')
    server = None
    try:
        server = subprocess.Popen(
            [sys.executable, os.path.join(TOP, 'tests', 'peers', 'mjpeg_server.py'),
             '--size', '1280x720', '--rate', '25', '--frames', '50', '--quality', '5',
             '--cache', os.path.join(work, 'pictures.jpegs'),
             '--max-lifetime', str(4 * T + 120)],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        port = int(server.stdout.readline().decode().split()[1])
        url = 'http://127.0.0.1:%d/video.mjpg' % port

        ks = Run([[strobin, '-u', url, '-n', str(n), '-i', '1', '-t', str(T)]],
                 stderr=subprocess.STDOUT)
        ks_cpu, ks_out = ks.cpu, ks.texts()
        ks_frames = {}
        for player, count in re.findall(r'^\[(\d+)\] Got (\d+) frames', ks_out[0], re.M):
            ks_frames[player] = int(count)
        ff = Run([['ffmpeg', '-nostdin', '-stats', '-v', 'error', '-threads', '1',
                   '-f', 'mpjpeg', '-i', url, '-t', str(T), '-pix_fmt', 'bgr24',
                   '-f', 'null', '-']] * n, stderr=subprocess.STDOUT)
        ff_cpu, ff_out = ff.cpu, ff.texts()
        ff_frames = []
        for text in ff_out:
            counts = re.findall(r'frame=\s*(\d+)', text)
            ff_frames.append(int(counts[-1]) if counts else 0)

        ks_per = ks_cpu / (n * T)
        ff_per = ff_cpu / (n * T)
        rows = [
            ('CPU s per stream-second, %d streams' % n, '%.4f' % ks_per, '%.4f' % ff_per,
             '%.2fx (goal <= 0.8x)' % (ks_per / ff_per if ff_per else 0)),
            ('frames decoded per stream (last report)',
             '%d' % (min(ks_frames.values()) if ks_frames else 0),
             '%d' % (min(ff_frames) if ff_frames else 0), ''),
        ]
        print_table(('measure (720p25, T=%d s)' % T, 'strobin', 'ffmpeg', 'ratio'), rows,
                    column=10)
    finally:
        if server is not None:
            server.terminate()
            server.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    sys.exit(main())
