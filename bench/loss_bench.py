#!/usr/bin/env python3
"""Pictures through packet loss: the kit against the ffmpeg CLI on the same lossy stream.

A 720p25 H.264 clip (made here by the ffmpeg CLI, groups of pictures of 1 s or 10 s) is
served by bench/rtsp_probe_server.py as RTP interleaved in the RTSP connection, in real
time, with a seeded share of its packets left out; every client gets the same packets.
For each case the kit (bench loss_bench_host: one player, software decoding) and
`ffmpeg -rtsp_transport tcp -i URL -f null -` play the stream at the same time; with
--old-build a second kit build (the landed main, say) plays it too. The table gives the
pictures each decoded of those sent, when the kit's first picture came and its longest wait
between two pictures.

Usage: bench/loss_bench.py [--build DIR] [--old-build DIR] [-T 20] [--loss 0.01,0.05,0.3]
                           [--gop 1,10] [--seed 7]
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import threading

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FPS = 25


def make_clip(work, seconds, gop_seconds):
    clip = os.path.join(work, 'clip720p25_gop%d.h264' % gop_seconds)
    subprocess.run(['ffmpeg', '-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=1280x720:rate=%d' % FPS,
                    '-t', str(seconds), '-c:v', 'libx264', '-preset', 'veryfast', '-g', str(gop_seconds * FPS),
                    '-keyint_min', str(gop_seconds * FPS), '-sc_threshold', '0', '-bf', '0',
                    '-pix_fmt', 'yuv420p', '-f', 'h264', clip], check=True)
    return clip


def run_kit(host, url, seconds, out, key):
    p = subprocess.run([host, url, str(seconds)], capture_output=True, text=True, timeout=seconds + 60)
    m = re.search(r'pictures (\d+) first_ms (-?\d+) longest_gap_ms (\d+)', p.stdout)
    out[key] = (int(m.group(1)), int(m.group(2)), int(m.group(3))) if m else (None, None, None)


def run_ffmpeg(url, seconds, out):
    p = subprocess.run(['ffmpeg', '-nostdin', '-v', 'error', '-rtsp_transport', 'tcp', '-i', url,
                        '-t', str(seconds + 10), '-f', 'null', '-', '-progress', 'pipe:1'],
                       capture_output=True, text=True, timeout=seconds + 60)
    frames = re.findall(r'^frame=(\d+)', p.stdout, re.M)
    out['ffmpeg'] = int(frames[-1]) if frames else None


def one_case(clip, loss, seed, seconds, hosts):
    server = subprocess.Popen([sys.executable, os.path.join(TOP, 'bench', 'rtsp_probe_server.py'), '--file', clip,
                               '--fps', str(FPS), '--loss', str(loss), '--seed', str(seed),
                               '--max-lifetime', str(seconds + 120)],
                              stdout=subprocess.PIPE, text=True)
    try:
        m = re.match(r'rtsp-port (\d+) pictures (\d+)', server.stdout.readline())
        if not m:
            raise RuntimeError('the server did not start')
        url = 'rtsp://127.0.0.1:%s/clip' % m.group(1)
        out = {}
        threads = [threading.Thread(target=run_ffmpeg, args=(url, seconds, out))]
        threads += [threading.Thread(target=run_kit, args=(h, url, seconds + 30, out, k)) for k, h in hosts]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return int(m.group(2)), out
    finally:
        server.terminate()
        server.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--build', default=os.path.join(TOP, 'build'))
    parser.add_argument('--old-build')
    parser.add_argument('-T', type=int, default=20, help='clip seconds')
    parser.add_argument('--loss', default='0.01,0.05,0.3')
    parser.add_argument('--gop', default='1,10', help='seconds per group of pictures')
    parser.add_argument('--seed', type=int, default=7)
    args = parser.parse_args()
    hosts = [('kit', os.path.join(args.build, 'bench', 'loss_bench_host'))]
    if args.old_build:
        hosts.append(('old kit', os.path.join(args.old_build, 'bench', 'loss_bench_host')))
    rows = []
    with tempfile.TemporaryDirectory() as work:
        for gop in [int(g) for g in args.gop.split(',')]:
            clip = make_clip(work, args.T, gop)
            for loss in [float(l) for l in args.loss.split(',')]:
                sent, out = one_case(clip, loss, args.seed, args.T, hosts)
                rows.append((loss, gop, sent, out))
                print('.', end='', file=sys.stderr, flush=True)
    print(file=sys.stderr)
    head = '%-6s %-5s %-6s' % ('loss', 'group', 'sent') + ''.join(
        '%-28s' % (k + ' (first s, gap s)') for k, _ in hosts) + 'ffmpeg'
    print(head)
    for loss, gop, sent, out in rows:
        line = '%-6s %-5s %-6d' % ('%g%%' % (loss * 100), '%ds' % gop, sent)
        for k, _ in hosts:
            n, first, gap = out.get(k, (None, None, None))
            line += '%-28s' % ('-' if n is None else '%d (%s, %.1f)' % (
                n, '-' if first < 0 else '%.1f' % (first / 1000.0), gap / 1000.0))
        line += '%s' % out.get('ffmpeg')
        print(line)


if __name__ == '__main__':
    main()
