#!/usr/bin/python3
"""Sends RTP made by a GStreamer payloader to 127.0.0.1:PORT (run with /usr/bin/python3).

Payloaders (--payloader):
  h264   x264 (GOP 15, no B-frames, --slices per picture) -> rtph264pay; a small --mtu forces FU-A
  jpeg   jpegenc -> rtpjpegpay
  mp4v   avenc_mpeg4 -> rtpmp4vpay (one VOP per packet unless --aggregate)
  mpv    mpeg2enc (25 fps) -> rtpmpvpay
  mp4g   voaacenc, AAC-LC 48 kHz mono, 1024 samples per frame -> rtpmp4gpay
  pcmu   mulawenc, 8 kHz mono, 20 ms per packet -> rtppcmupay
--buffers N raw pictures or audio blocks are encoded, then it stops. Pictures are
--width x --height (default 320x240) at --fps (default 15; MPEG-2 always 25).

--es FILE also writes what goes into the payloader, for comparison: H.264 Annex B access
units, JPEG pictures back to back, MPEG-4 / MPEG-2 elementary video, AAC in ADTS frames, raw
mu-law bytes.

Standard output gets one line per caps the payloader settles on; the last is the complete one
(e.g. with sprop-parameter-sets or config):
  rtp-caps application/x-rtp, media=(string)video, ...
It paces packets in real time only with --realtime (default: as fast as the encoder runs).
Exit status 0 after the last packet, 1 on a pipeline error. Also exits when its parent goes
away or after --max-lifetime seconds.

Usage: gst_rtp_send.py --payloader h264 --port PORT [--buffers 30] [--mtu 1400] [--pt 96]
                       [--ssrc N] [--seqnum-offset N] [--timestamp-offset N] [--slices 1]
                       [--es FILE] [--realtime] [--aggregate] [--max-lifetime 60]
"""
import argparse
import os
import sys

PARENT = os.getppid()

import gi  # noqa: E402

gi.require_version('Gst', '1.0')
from gi.repository import GLib, Gst  # noqa: E402


def video(args, fps=None):
    return ('videotestsrc num-buffers=%d pattern=ball ! video/x-raw,format=I420,width=%d,'
            'height=%d,framerate=%d/1' % (args.buffers, args.width, args.height, fps or args.fps))


def chain(args):
    """Returns (encoder chain, payloader, ES branch conversion)."""
    p = args.payloader
    if p == 'h264':
        return (video(args) + ' ! x264enc speed-preset=ultrafast bframes=0 rc-lookahead=0 '
                'sync-lookahead=0 key-int-max=15 threads=1 option-string="slices=%d" ! '
                'video/x-h264,profile=baseline,stream-format=byte-stream ! h264parse ! '
                'video/x-h264,stream-format=byte-stream,alignment=au' % args.slices,
                'rtph264pay config-interval=1', '')
    if p == 'jpeg':
        return video(args) + ' ! jpegenc quality=75', 'rtpjpegpay', ''
    if p == 'mp4v':
        return (video(args) + ' ! avenc_mpeg4 bitrate=600000 gop-size=15 max-bframes=0 ! '
                'mpeg4videoparse', 'rtpmp4vpay config-interval=1' +
                ('' if args.aggregate else ' max-ptime=1'), '')
    if p == 'mpv':
        return (video(args, 25) + ' ! mpeg2enc format=3 bitrate=600 min-gop-size=15 '
                'max-gop-size=15 b-per-refframe=0 motion-search-radius=8 ! mpegvideoparse',
                'rtpmpvpay', '')
    if p == 'mp4g':
        return ('audiotestsrc num-buffers=%d samplesperbuffer=1024 wave=sine freq=440 ! '
                'audio/x-raw,rate=48000,channels=1 ! voaacenc bitrate=64000 ! aacparse'
                % args.buffers, 'rtpmp4gpay', ' ! aacparse ! audio/mpeg,stream-format=adts')
    if p == 'pcmu':
        return ('audiotestsrc num-buffers=%d samplesperbuffer=160 wave=sine freq=440 ! '
                'audio/x-raw,rate=8000,channels=1 ! mulawenc' % args.buffers, 'rtppcmupay', '')
    sys.exit('gst_rtp_send: unknown payloader %s' % p)


def main():
    parser = argparse.ArgumentParser(description='RTP from a GStreamer payloader (see the header).')
    parser.add_argument('--payloader', required=True,
                        choices=['h264', 'jpeg', 'mp4v', 'mpv', 'mp4g', 'pcmu'])
    parser.add_argument('--port', type=int, required=True)
    parser.add_argument('--buffers', type=int, default=30)
    parser.add_argument('--width', type=int, default=320)
    parser.add_argument('--height', type=int, default=240)
    parser.add_argument('--fps', type=int, default=15)
    parser.add_argument('--mtu', type=int, default=1400)
    parser.add_argument('--pt', type=int)
    parser.add_argument('--ssrc', type=int)
    parser.add_argument('--seqnum-offset', type=int)
    parser.add_argument('--timestamp-offset', type=int)
    parser.add_argument('--slices', type=int, default=1)
    parser.add_argument('--es')
    parser.add_argument('--realtime', action='store_true')
    parser.add_argument('--aggregate', action='store_true')
    parser.add_argument('--max-lifetime', type=float, default=60.0)
    args = parser.parse_args()

    encoder, payloader, es_conversion = chain(args)
    props = ' mtu=%d' % args.mtu
    for name in ('pt', 'ssrc', 'seqnum_offset', 'timestamp_offset'):
        value = getattr(args, name)
        if value is not None:
            props += ' %s=%d' % (name.replace('_', '-'), value)
    sink = 'udpsink host=127.0.0.1 port=%d sync=%s async=false' % (
        args.port, 'true' if args.realtime else 'false')
    launch = '%s ! tee name=t t. ! queue ! %s name=pay%s ! %s' % (encoder, payloader, props, sink)
    if args.es:
        launch += ' t. ! queue%s ! filesink location="%s"' % (es_conversion, args.es)

    Gst.init(None)
    pipeline = Gst.parse_launch(launch)
    loop = GLib.MainLoop()
    result = [1]

    def on_caps(pad, _param):
        caps = pad.get_current_caps()
        if caps is not None:
            print('rtp-caps ' + caps.to_string(), flush=True)

    pipeline.get_by_name('pay').get_static_pad('src').connect('notify::caps', on_caps)

    def on_message(_bus, message):
        if message.type == Gst.MessageType.EOS:
            result[0] = 0
            loop.quit()
        elif message.type == Gst.MessageType.ERROR:
            err, debug = message.parse_error()
            print('gst_rtp_send: %s (%s)' % (err.message, debug), file=sys.stderr, flush=True)
            loop.quit()

    bus = pipeline.get_bus()
    bus.add_signal_watch()
    bus.connect('message', on_message)

    def parent_alive():
        if os.getppid() != PARENT:
            loop.quit()
            return False
        return True

    GLib.timeout_add(250, parent_alive)
    GLib.timeout_add(int(args.max_lifetime * 1000), loop.quit)
    pipeline.set_state(Gst.State.PLAYING)
    loop.run()
    pipeline.set_state(Gst.State.NULL)
    sys.exit(result[0])


if __name__ == '__main__':
    main()
