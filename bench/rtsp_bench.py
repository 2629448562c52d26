#!/usr/bin/env python3
"""Load benchmark of strobin against ffmpeg on the same RTSP stream; prints a table.

A pre-encoded 720p25 H.264 clip (made here by the ffmpeg CLI) is served by
bench/rtsp_bench_server.py (GStreamer, no encoding). Both sides run over the same
window of T seconds (strobin -i 1 -t T, ffmpeg -t T), with -nostats for ffmpeg:
  decode on : strobin -n 16 (BGR, one decoder thread) vs 16 x ffmpeg -threads 1 ... -pix_fmt bgr24 -f null -
  decode off: strobin -n 64 -d vs 64 x ffmpeg ... -c copy -f null -
  scale     : strobin -n 256 -d on the shared mount, open-files limit raised
  first frame: bench first_frame_bench, median over 20 opens
CPU is user+system seconds per stream-second; memory is proportional set size
(/proc/PID/smaps_rollup), so shared libraries count once on both sides.

Usage: bench/rtsp_bench.py [--build DIR] [-T 20] [--decode 16] [--copy 64] [--scale 256] [--opens 20]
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
from measure import Run, print_table, raise_nofile  # noqa: E402

GOP = 50


def make_clip(work, seconds, x264_params=None):
    """The pre-encoded 720p25 H.264 clip (GOP frames a key frame), seconds long; x264_params
    are passed on to the encoder when given."""
    clip = os.path.join(work, 'clip720p25.mov')
    extra = ['-x264-params', x264_params] if x264_params else []
    subprocess.run(['ffmpeg', '-v', 'error', '-f', 'lavfi', '-i',
                    'testsrc2=size=1280x720:rate=25', '-t', str(seconds), '-c:v', 'libx264',
                    '-preset', 'veryfast', '-g', str(GOP), '-bf', '0', '-pix_fmt', 'yuv420p']
                   + extra + ['-an', clip], check=True)
    return clip


def start_server(clip):
    """bench/rtsp_bench_server.py serving clip; returns the process and its port."""
    server = subprocess.Popen(['/usr/bin/python3', os.path.join(TOP, 'bench', 'rtsp_bench_server.py'),
                               '--file', clip], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              preexec_fn=raise_nofile(8192))
    line = server.stdout.readline().decode()
    return server, int(re.search(r'rtsp-port (\d+)', line).group(1))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--build', default=os.path.join(TOP, 'build'))
    parser.add_argument('-T', type=int, default=20)
    parser.add_argument('--decode', type=int, default=16)
    parser.add_argument('--copy', type=int, default=64)
    parser.add_argument('--scale', type=int, default=256)
    parser.add_argument('--opens', type=int, default=20)
    args = parser.parse_args()
    strobin = os.path.join(args.build, 'strobin', 'strobin')
    first_frame = os.path.join(args.build, 'bench', 'first_frame_bench')
    T = args.T
    work = tempfile.mkdtemp(prefix='ks_rtsp_bench_')
    server = None
    try:
        server, port = start_server(make_clip(work, T + 40))
        url = 'rtsp://127.0.0.1:%d/clip' % port
        shared = 'rtsp://127.0.0.1:%d/shared' % port
        rows = []

        def strobin_cmd(n, extra, u=url):
            return [strobin, '-u', u, '-n', str(n), '-i', '1', '-t', str(T)] + extra

        def ffmpeg_cmd(extra_in, extra_out):
            return (['ffmpeg', '-nostats', '-v', 'error'] + extra_in +
                    ['-rtsp_transport', 'udp', '-i', url, '-t', str(T)] + extra_out + ['-f', 'null', '-'])

        # Decode on.
        n = args.decode
        ks = Run([strobin_cmd(n, [])], T)
        ff = Run([ffmpeg_cmd(['-threads', '1'], ['-pix_fmt', 'bgr24'])] * n, T)
        ks_cpu = ks.cpu / (n * T)
        ff_cpu = ff.cpu / (n * T)
        ks_mem = (ks.pss[0] / n) / 1024.0
        ff_mem = (sum(ff.pss) / len(ff.pss)) / 1024.0
        rows.append(('decode on, %d streams: CPU s per stream-s' % n, '%.3f' % ks_cpu,
                     '%.3f' % ff_cpu, '%.2fx (goal <= 1.0x)' % (ks_cpu / ff_cpu if ff_cpu else 0)))
        rows.append(('decode on: PSS MiB per player (cache 0)', '%.1f' % ks_mem, '%.1f' % ff_mem,
                     '%.2fx (goal <= 0.5x)' % (ks_mem / ff_mem if ff_mem else 0)))
        # Decode off.
        n = args.copy
        ks = Run([strobin_cmd(n, ['-d'])], T)
        ff = Run([ffmpeg_cmd([], ['-c', 'copy'])] * n, T)
        ks_cpu = ks.cpu / (n * T)
        ff_cpu = ff.cpu / (n * T)
        rows.append(('decode off, %d streams: CPU s per stream-s' % n, '%.4f' % ks_cpu,
                     '%.4f' % ff_cpu, '%.2fx (goal <= 0.5x)' % (ks_cpu / ff_cpu if ff_cpu else 0)))
        # Scale.
        n = args.scale
        ks = Run([strobin_cmd(n, ['-d'], shared)], T, nofile=8192)
        out = ks.text()
        playing = len(set(re.findall(r'^\[(\d+)\] \S+ State_changed: PLAY_FROM_SERVER', out, re.M)))
        framing = len(set(re.findall(r'^\[(\d+)\] Got \d+ frames', out, re.M)))
        rows.append(('scale, %d players -d: playing / printing frames' % n,
                     '%d / %d' % (playing, framing), '-', 'highest descriptor %d' % ks.fd))
        # First frame.
        if os.path.exists(first_frame):
            result = subprocess.run([first_frame, url, str(args.opens)], capture_output=True,
                                    text=True, timeout=args.opens * 25)
            median = re.search(r'median_ms ([\d.]+)', result.stdout)
            rows.append(('open to first frame, median of %d (GOP %d = %.1f s)' %
                         (args.opens, GOP, GOP / 25.0),
                         (median.group(1) + ' ms') if median else 'n/a', '-', ''))
        print_table(('measure (T=%d s)' % T, 'strobin', 'ffmpeg', 'ratio'), rows)
    finally:
        if server is not None:
            server.terminate()
            server.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    sys.exit(main())
