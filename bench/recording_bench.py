#!/usr/bin/env python3
"""Recording benchmark on the 720p25 H.264 clip of bench/rtsp_bench.py (same server,
same CPU accounting); prints a table.

  added CPU : strobin -n N -f rec.mov -r T-2 minus strobin -n N without -f, decoding on
              in both (nothing is recorded with decoding off), the two side by side in one
              window, per recorded stream-second,
              beside N x ffmpeg -rtsp_transport udp -i URL -c copy -f mov
  64 files  : strobin -n M -p -f rec.mov. Frames lost: each recorded frame is found in the
              clip by the hash of its slice units, and the clip frames missing between a
              file's first and last frame are counted. Timeline: ffprobe -count_packets
              against the file's duration x 25 (within one), and no pts step above 1.5
              frame intervals. The times follow the sender's clock through its RTCP sender
              reports from the time the stream had when the first report came, so a step
              there alone loses no frame: later reports move the times by the sender's own
              jitter, and a sender that stalls moves them by the stall.

  B-frames  : the same 64 recordings -p of a clip with two B-frames between references
              (720p25, High profile): each file decodes with no ffmpeg message, and its
              packet count matches its duration x 25 within one.

Usage: bench/recording_bench.py [--build DIR] [-T 20] [--cpu 16] [--files 64] [--files-T 12]
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

from rtsp_bench import TOP, make_clip, start_server
from measure import Run, print_table

FPS = 25


def probe(path):
    """(packets, duration s, largest pts step s) of a recording; None when unreadable."""
    out = subprocess.run(['ffprobe', '-v', 'error', '-count_packets', '-select_streams', 'v:0',
                          '-show_entries', 'stream=nb_read_packets,time_base:packet=pts',
                          '-of', 'json', path], capture_output=True, text=True)
    try:
        info = json.loads(out.stdout)
        stream = info['streams'][0]
        num, den = (int(x) for x in stream['time_base'].split('/'))
        pts = sorted(int(p['pts']) for p in info['packets'])
        count = int(stream['nb_read_packets'])
    except (ValueError, KeyError, IndexError):
        return None
    if len(pts) < 2:
        return count, 0.0, 0.0
    steps = [b - a for a, b in zip(pts, pts[1:])]
    # A file of n frames lasts n frame intervals: the last frame's own one included.
    duration = (pts[-1] - pts[0]) * num / den + 1.0 / FPS
    return count, duration, max(steps) * num / den


def make_bframes_clip(work, seconds):
    """The 720p25 H.264 High clip with two B-frames between references, seconds long."""
    clip = os.path.join(work, 'clip720p25b.mov')
    subprocess.run(['ffmpeg', '-v', 'error', '-f', 'lavfi', '-i', 'testsrc2=size=1280x720:rate=25',
                    '-t', str(seconds), '-c:v', 'libx264', '-preset', 'veryfast', '-profile:v', 'high',
                    '-g', '25', '-bf', '2', '-x264-params', 'b-adapt=0:scenecut=0', '-pix_fmt', 'yuv420p',
                    '-an', clip], check=True)
    return clip


def decode_messages(path):
    """What ffmpeg -v error says while decoding the whole file (empty when clean)."""
    out = subprocess.run(['ffmpeg', '-nostdin', '-v', 'error', '-i', path, '-f', 'null', '-'],
                         capture_output=True, text=True)
    return (out.stdout + out.stderr).strip()


def slice_hashes(path):
    """MD5 of each video packet's slice units (types 1 and 5), in file order: the same
    for a clip frame and its recording, which carries other parameter sets and no SEI;
    None when unreadable."""
    out = subprocess.run(['ffmpeg', '-v', 'error', '-i', path, '-map', '0:v:0', '-c', 'copy',
                          '-bsf:v', 'filter_units=pass_types=1|5', '-f', 'framemd5', '-'],
                         capture_output=True, text=True)
    if out.returncode != 0:
        return None
    return [line.rsplit(',', 1)[1].strip() for line in out.stdout.splitlines()
            if line and not line.startswith('#')]


def frames_lost(hashes, clip_index):
    """(clip frames missing between the first and last recorded one, recorded frames
    not in the clip or out of clip order)."""
    lost = foreign = 0
    previous = None
    for h in hashes:
        index = clip_index.get(h)
        if index is None or (previous is not None and index <= previous):
            foreign += 1
            continue
        if previous is not None:
            lost += index - previous - 1
        previous = index
    return lost, foreign


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--build', default=os.path.join(TOP, 'build'))
    parser.add_argument('-T', type=int, default=20)
    parser.add_argument('--cpu', type=int, default=16)
    parser.add_argument('--files', type=int, default=64)
    parser.add_argument('--files-T', type=int, default=12)
    args = parser.parse_args()
    strobin = os.path.join(args.build, 'strobin', 'strobin')
    T = args.T
    work = tempfile.mkdtemp(prefix='ks_recording_bench_')
    server = None
    try:
        clip = make_clip(work, max(T, args.files_T) + 40)
        clip_hashes = slice_hashes(clip)
        # Every frame of the test pattern differs, so a hash names one frame.
        clip_index = {h: i for i, h in enumerate(clip_hashes)}
        if len(clip_index) != len(clip_hashes):
            sys.exit('recording_bench: the clip has frames that are alike')
        server, port = start_server(clip)
        url = 'rtsp://127.0.0.1:%d/clip' % port
        rows = []

        def strobin_cmd(n, t, extra):
            return [strobin, '-u', url, '-n', str(n), '-i', '1', '-t', str(t)] + extra

        # Added CPU of recording, decoding on in both: the players without and
        # with -f side by side in one window, so that both see the same machine.
        n = args.cpu
        out = os.path.join(work, 'cpu')
        os.mkdir(out)
        # A player's end waits for its recording's stop thread: the recordings
        # end two seconds before the window does.
        r = T - 2
        pair = Run([strobin_cmd(n, T, []), strobin_cmd(n, T, ['-f', os.path.join(out, 'rec.mov'), '-r', str(r)])], T)
        base_cpu, rec_cpu = pair.cpus
        ffdir = os.path.join(work, 'ffmpeg')
        os.mkdir(ffdir)
        ff = Run([['ffmpeg', '-nostats', '-v', 'error', '-rtsp_transport', 'udp', '-i', url, '-t', str(T),
                   '-c', 'copy', '-f', 'mov', os.path.join(ffdir, 'out%d.mov' % i)] for i in range(n)], T)
        added = (rec_cpu - base_cpu) / (n * r)
        ff_cpu = ff.cpu / (n * T)
        rows.append(('decode on, %d streams: CPU s per stream-s' % n, '%.4f' % (base_cpu / (n * T)),
                     '-', 'without -f'))
        rows.append(('recording added, %d streams: CPU s per recorded stream-s' % n, '%.4f' % added, '%.4f' % ff_cpu,
                     '%.2fx (goal <= 0.5x)' % (added / ff_cpu if ff_cpu else 0)))

        # Many recordings in one process over TCP.
        m = args.files
        t = args.files_T
        out = os.path.join(work, 'files')
        os.mkdir(out)
        Run([strobin_cmd(m, t, ['-p', '-f', os.path.join(out, 'rec.mov'), '-r', str(t - 4)])], t)
        names = sorted(f for f in os.listdir(out) if f.endswith('.mov'))
        counted = stepped = 0
        worst_count = worst_step = 0.0
        durations = []
        lost_total = foreign_total = losing = unreadable = 0
        for name in names:
            path = os.path.join(out, name)
            result = probe(path)
            hashes = slice_hashes(path)
            if result is None or hashes is None:
                unreadable += 1
                continue
            lost, foreign = frames_lost(hashes, clip_index)
            lost_total += lost
            foreign_total += foreign
            losing += lost > 0 or foreign > 0
            count, duration, step = result
            durations.append(duration)
            off = abs(count - duration * FPS)
            worst_count = max(worst_count, off)
            worst_step = max(worst_step, step)
            counted += off <= 1.0
            stepped += step <= 1.5 / FPS
        rows.append(('%d recordings -p: files written' % m, '%d' % len(names), '-',
                     'durations %.2f-%.2f s' % (min(durations), max(durations)) if durations else ''))
        rows.append(('  files with no frame lost (clip frames in order, none missing)',
                     '%d / %d' % (len(names) - losing - unreadable, len(names)), '-',
                     '%d frames missing, %d foreign, %d unreadable' % (lost_total, foreign_total, unreadable)))
        rows.append(('  timeline: packets = duration x %d within one' % FPS, '%d / %d' % (counted, len(names)), '-',
                     'worst off by %.2f' % worst_count))
        rows.append(('  timeline: no pts step above 1.5 frames (60 ms)', '%d / %d' % (stepped, len(names)), '-',
                     'largest step %.0f ms' % (worst_step * 1000)))
        # The same recordings of a stream with B-frames.
        server.terminate()
        server.wait()
        server = None
        bserver, bport = start_server(make_bframes_clip(work, t + 40))
        try:
            burl = 'rtsp://127.0.0.1:%d/clip' % bport
            out = os.path.join(work, 'bframes')
            os.mkdir(out)
            Run([[strobin, '-u', burl, '-n', str(m), '-i', '1', '-t', str(t), '-p', '-f',
                  os.path.join(out, 'rec.mov'), '-r', str(t - 4)]], t)
        finally:
            bserver.terminate()
            bserver.wait()
        names = sorted(f for f in os.listdir(out) if f.endswith('.mov'))
        silent = counted = 0
        worst_count = 0.0
        first_message = ''
        for name in names:
            path = os.path.join(out, name)
            message = decode_messages(path)
            silent += message == ''
            if message and not first_message:
                first_message = message.splitlines()[0][:60]
            result = probe(path)
            if result is None:
                continue
            count, duration, _ = result
            off = abs(count - duration * FPS)
            worst_count = max(worst_count, off)
            counted += off <= 1.0
        rows.append(('%d recordings -p of a B-frame stream: files written' % m, '%d' % len(names), '-', ''))
        rows.append(('  decoding with no ffmpeg message', '%d / %d' % (silent, len(names)), '-', first_message))
        rows.append(('  packets = duration x %d within one' % FPS, '%d / %d' % (counted, len(names)), '-',
                     'worst off by %.2f' % worst_count))
        print_table(('measure (T=%d s)' % T, 'strobin', 'ffmpeg', 'ratio'), rows)
    finally:
        if server is not None:
            server.terminate()
            server.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    sys.exit(main())
