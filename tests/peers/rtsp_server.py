#!/usr/bin/python3
"""Loopback RTSP test server built on GStreamer's RTSP server (run with /usr/bin/python3).

Three servers on 127.0.0.1, each on a port the system picks:
  open    no authentication
  basic   Basic authentication only
  digest  Digest authentication only (RFC 2069 style: realm and nonce, no qop)
One GStreamer auth object offers one method, hence one server per method. The protected
servers carry no default token, so a request without credentials gets 401 (not 404).

Mounts (the same on all three servers; also listed in tests/peers/RtspMounts.h):
  /h264    live H.264 (x264, GOP 15, single slice, SPS/PPS before every IDR) + AAC (rtpmp4gpay)
  /h264v   live H.264 video only
  /h265    live H.265 video only (VPS/SPS/PPS before every key frame)
  /h264slices  live H.264 video, three slices per picture (x264 sliced threads)
  /mjpeg   live motion JPEG (rtpjpegpay)
  /mpeg4   live MPEG-4 part 2 video (rtpmp4vpay, one VOP per packet)
  /mpeg2   live MPEG-2 video (rtpmpvpay)
  /file    the --file clip (H.264 + AAC .mov), seekable; only when --file is given
  /bframes the --bframes clip (H.264 video with B-frames, .mov), played from its start for
           each client; only when --bframes is given
Live pictures are 320x240 at 15 fps (MPEG-2: 25 fps, it has no 15); audio is a 440 Hz sine,
48 kHz mono. Live mounts behave like cameras: they cannot seek (a PLAY with Range after PAUSE
just resumes), send nothing while paused and resume at a key frame; a client that joins a
stream others are watching starts wherever it is.

Once it serves it prints exactly one line on standard output:
  rtsp-ports open=<port> basic=<port> digest=<port>
It exits when its parent process goes away (--parent-pid, default the parent at start), after
--max-lifetime seconds, or on SIGTERM.

Usage: rtsp_server.py --user NAME --password TEXT [--file clip.mov] [--bframes clip.mov]
                      [--max-lifetime 300]
                      [--rtcp-interval-ms 1000] [--relay "OPTIONS"] [--parent-pid PID]
  --rtcp-interval-ms  minimum RTCP interval of every stream's RTP session, so sender reports
                      come about this often (0 keeps GStreamer's 5 s default).
  --relay             RTP to each UDP client goes through a udp_relay.py of its own, started
                      with these options (e.g. "--drop 0.05 --seed 3"); RTCP goes direct.
                      Extra lines on standard output then tell what happens:
                        relay client=<client RTP port> rtp=<relay port>
                        receiver-report client=<client RTCP port> lost=N highest=N
                      (each receiver report block a client sends: its cumulative loss and
                      highest extended sequence number), and each statistics line of a
                      relay (with --limit when its last datagram is handled, and when it
                      stops with the media, its last client gone):
                        udp-relay client=<client RTP port> stats received=N ... edge-dropped=N
"""
import argparse
import os
import shlex
import signal
import subprocess
import sys
import threading
import time

PARENT = os.getppid()  # before the slow imports, while the parent surely still lives

import gi

gi.require_version('Gst', '1.0')
gi.require_version('GstRtsp', '1.0')
gi.require_version('GstRtspServer', '1.0')
gi.require_version('GstVideo', '1.0')
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer, GstVideo  # noqa: E402


def video(fps=15):
    return ('videotestsrc is-live=true pattern=ball ! '
            'video/x-raw,format=I420,width=320,height=240,framerate=%d/1' % fps)


# Every live stream is encoded once, in a pipeline of its own, and pushed into a non-seekable
# appsrc of each media that shows it, as from a camera: encoders in the media pipeline itself
# break on the flush seek that a PLAY with Range causes after a PAUSE.
FEEDS = {
    # No tune=zerolatency: it turns on sliced threads, which split pictures into slices.
    'h264': video() + ' ! x264enc speed-preset=ultrafast bframes=0 rc-lookahead=0 '
            'sync-lookahead=0 key-int-max=15 threads=1 ! video/x-h264,profile=baseline',
    'aac': 'audiotestsrc is-live=true wave=sine freq=440 ! audio/x-raw,rate=48000,channels=1 ! '
           'voaacenc bitrate=64000 ! aacparse',
    # x265 writes its parameter sets once, before the first picture, unless told to repeat
    # them: a media that starts from a later key frame (its own start, or its first client's,
    # came after the feed's first picture) would never have them and never be prepared.
    'h265': video() + ' ! x265enc tune=zerolatency speed-preset=ultrafast key-int-max=15 '
            'option-string="slices=1:bframes=0:frame-threads=1:repeat-headers=1"',
    # A camera that slices its pictures: x264's sliced threads (tune=zerolatency), several
    # slices per picture, each slice a unit of its own.
    'h264s': video() + ' ! x264enc speed-preset=ultrafast tune=zerolatency threads=4 '
             'key-int-max=15 ! video/x-h264,profile=baseline',
    'jpeg': video() + ' ! jpegenc quality=75',
    'm4v': video() + ' ! avenc_mpeg4 bitrate=600000 gop-size=15 max-bframes=0',
    # MPEG-2 knows no 15 fps; avenc_mpeg2video rejects live caps here, mpeg2enc does not.
    'm2v': video(25) + ' ! mpeg2enc format=3 bitrate=600 min-gop-size=15 max-gop-size=15 '
           'b-per-refframe=0 motion-search-radius=8',
}


class SequenceHeaderRepeater:
    """mpeg2enc writes its sequence header once and flags every picture as a delta unit;
    clients joining later need the header before each GOP, where cameras repeat it."""

    def __init__(self):
        self.header = None

    def __call__(self, data):
        """Returns the data to send and whether it starts a GOP."""
        if data.startswith(b'\x00\x00\x01\xb3'):
            gop = data.find(b'\x00\x00\x01\xb8')
            if gop > 0:
                self.header = data[:gop]
            return data, True
        if self.header and data.startswith(b'\x00\x00\x01\xb8'):
            return self.header + data, True
        return data, False


FEED_FIXES = {'m2v': SequenceHeaderRepeater}


def feed(name):
    return 'appsrc name=%s is-live=true format=time' % name


H264 = feed('h264') + ' ! h264parse ! rtph264pay name=pay0 pt=96 config-interval=1'


def live_mounts():
    return {
        '/h264': H264 + ' ' + feed('aac') + ' ! aacparse ! rtpmp4gpay name=pay1 pt=97',
        # Video only: a client that sets up only the video of /h264 breaks its shared pipeline.
        '/h264v': H264,
        '/h265': feed('h265') + ' ! h265parse ! rtph265pay name=pay0 pt=96 config-interval=1',
        '/h264slices': feed('h264s') + ' ! h264parse ! rtph264pay name=pay0 pt=96 config-interval=1',
        '/mjpeg': feed('jpeg') + ' ! rtpjpegpay name=pay0 pt=26',
        # max-ptime=1 keeps one VOP per packet; receivers must still accept aggregated VOPs.
        '/mpeg4': feed('m4v') + ' ! mpeg4videoparse ! '
                  'rtpmp4vpay name=pay0 pt=96 config-interval=1 max-ptime=1',
        '/mpeg2': feed('m2v') + ' ! mpegvideoparse ! rtpmpvpay name=pay0 pt=32',
    }


def file_mount(path):
    return ('filesrc location="%s" ! qtdemux name=d '
            'd.video_0 ! queue ! h264parse ! rtph264pay name=pay0 pt=96 config-interval=1 '
            'd.audio_0 ! queue ! aacparse ! rtpmp4gpay name=pay1 pt=97' % path)


def bframes_mount(path):
    return ('filesrc location="%s" ! qtdemux name=d '
            'd.video_0 ! queue ! h264parse ! rtph264pay name=pay0 pt=96 config-interval=1' % path)


class Feed:
    """One encoder pipeline pushing its output into every appsrc attached to it. Media attach
    and detach their appsrc from the server's threads; samples arrive on the encoder's."""

    def __init__(self, launch, fix=None):
        self.fix = fix
        self.pipeline = Gst.parse_launch(launch + ' ! appsink name=out emit-signals=true sync=false')
        self.pipeline.get_by_name('out').connect('new-sample', self.on_sample)
        self.key_asked = None  # monotonic time of the last key frame request
        self.sources = {}  # appsrc -> whether it has had its first key frame
        self.lock = threading.Lock()         # guards sources; held only briefly
        self.state_lock = threading.Lock()   # orders the pipeline's starts and stops
        self.started = False

    def attach(self, src):
        with self.state_lock:
            with self.lock:
                self.sources[src] = False
            if not self.started:  # encode only while someone watches
                self.started = True
                self.pipeline.set_state(Gst.State.PLAYING)

    def detach(self, src):
        with self.state_lock:
            with self.lock:
                self.sources.pop(src, None)
                idle = not self.sources
            if idle and self.started:
                self.started = False
                self.pipeline.set_state(Gst.State.NULL)

    def on_sample(self, sink):
        sample = sink.emit('pull-sample')
        caps = sample.get_caps()
        data, key = self.rewrite(sample.get_buffer())
        with self.lock:
            targets = [src for src, going in self.sources.items() if going or key]
            waiting = [src for src, going in self.sources.items() if not going]
        if not key and any(src.get_state(0)[1] == Gst.State.PLAYING for src in waiting):
            self.ask_key_frame(sink)
        for src in targets:
            # A camera sends nothing while its session is paused. Time stamps are the running
            # time, which only moves while playing: data queued meanwhile would be held back
            # for as long as the pause lasted.
            playing = src.get_state(0)[1] == Gst.State.PLAYING
            clock = src.get_clock()
            with self.lock:
                if src in self.sources:
                    self.sources[src] = playing  # (re)start at a key frame
            if not playing or clock is None:
                continue
            buf = data.copy()
            buf.pts = buf.dts = max(0, clock.get_time() - src.get_base_time())
            src.set_property('caps', caps)
            # Refusals while a media flushes (seeks) are passing; detach ends the feed.
            src.emit('push-buffer', buf)
        return Gst.FlowReturn.OK

    def ask_key_frame(self, sink):
        """A media that starts playing waits for a key frame; the encoder's first one usually
        went by while the media was still being prepared, and the next may be a whole GOP
        away, longer than a client waits for a track to start. Encoders that cannot make one
        on demand ignore the request."""
        now = time.monotonic()
        if self.key_asked is not None and now - self.key_asked < 0.5:
            return
        self.key_asked = now
        sink.get_static_pad('sink').push_event(
            GstVideo.video_event_new_upstream_force_key_unit(Gst.CLOCK_TIME_NONE, True, 0))

    def rewrite(self, buf):
        if self.fix is None:
            return buf, not buf.has_flags(Gst.BufferFlags.DELTA_UNIT)
        ok, info = buf.map(Gst.MapFlags.READ)
        data, key = self.fix(bytes(info.data))
        buf.unmap(info)
        return Gst.Buffer.new_wrapped(data), key


def say(line, lock=threading.Lock()):
    """Prints one line on standard output; streaming and client threads both report."""
    with lock:
        print(line, flush=True)


class Relays:
    """A lossy relay per UDP client: a stream's RTP sink is redirected from the client's port
    to a relay that forwards to it. Sinks gain clients on the server's client threads; the
    relays of a media stop when it is unprepared (its last client gone)."""

    def __init__(self, options):
        self.options = shlex.split(options)
        self.lock = threading.Lock()
        self.relay_ports = set()

    def watch(self, media):
        started = []  # (client port, relay process) of this media
        media.get_element().get_parent().connect(
            'deep-element-added', lambda _bin, _sub, element: self.on_element(element, started))
        media.connect('unprepared', lambda _media: self.stop(started))

    def on_element(self, element, started):
        factory = element.get_factory()
        if factory is not None and factory.get_name() == 'multiudpsink':
            element.connect('client-added',
                            lambda sink, host, port: self.on_client_added(sink, host, port,
                                                                          started))

    def on_client_added(self, sink, host, port, started):
        # RTP goes to the even port of the client's pair, RTCP to the odd one.
        with self.lock:
            if port % 2 != 0 or port in self.relay_ports:
                return
            relay = self.start(port)
            if relay is None:
                return
            process, relay_port = relay
            self.relay_ports.add(relay_port)
            started.append((port, process))
        sink.emit('remove', host, port)
        sink.emit('add', host, relay_port)
        say('relay client=%d rtp=%d' % (port, relay_port))

    def stop(self, started):
        with self.lock:
            taken = list(started)
            del started[:]
        for _port, process in taken:
            process.terminate()
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()

    def start(self, client_port):
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'udp_relay.py')
        process = subprocess.Popen([sys.executable, script, '--target', str(client_port)] +
                                   self.options, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True)
        line = process.stdout.readline()
        try:
            relay_port = int(line.split()[1].split('=')[1])
        except (IndexError, ValueError):
            process.kill()
            sys.stderr.write('rtsp_server: the relay did not start: %s\n' % line)
            return None
        threading.Thread(target=self.report_relay, args=(process, client_port),
                         daemon=True).start()
        return process, relay_port

    @staticmethod
    def report_relay(process, client_port):
        for line in process.stderr:
            if line.startswith('udp-relay stats '):
                say('udp-relay client=%d %s' % (client_port, line[len('udp-relay '):].strip()))

    @staticmethod
    def report_receiver(_session, source):
        """Receiver report blocks as the server's RTP session keeps them for each client."""
        stats = source.get_property("stats")
        if stats is None or not stats.get_value('have-rb'):
            return
        origin = stats.get_value('rtcp-from') or ''
        say('receiver-report client=%s lost=%d highest=%d' % (
            origin.rsplit(':', 1)[-1], stats.get_value('rb-packetslost'),
            stats.get_value('rb-exthighestseq')))


class Server:
    def __init__(self, args):
        self.args = args
        self.feeds = {name: Feed(launch, FEED_FIXES[name]() if name in FEED_FIXES else None)
                      for name, launch in FEEDS.items()}
        self.relays = Relays(args.relay) if args.relay else None
        self.mounts = live_mounts()
        if args.file:
            self.mounts['/file'] = file_mount(args.file)
        if args.bframes:
            self.mounts['/bframes'] = bframes_mount(args.bframes)

    def on_prepared(self, media):
        if self.relays:
            for i in range(media.n_streams()):
                media.get_stream(i).get_rtpsession().connect('on-ssrc-active',
                                                             self.relays.report_receiver)
        if self.args.rtcp_interval_ms > 0:
            interval = self.args.rtcp_interval_ms * Gst.MSECOND
            for i in range(media.n_streams()):
                media.get_stream(i).get_rtpsession().set_property('rtcp-min-interval', interval)

    def on_configure(self, _factory, media):
        media.connect('prepared', self.on_prepared)
        element = media.get_element()
        if self.relays:
            self.relays.watch(media)
        for name, feed in self.feeds.items():
            src = element.get_by_name(name)
            if src:
                feed.attach(src)
                media.connect('unprepared', lambda _media, f=feed, s=src: f.detach(s))

    def make(self, method):
        server = GstRtspServer.RTSPServer()
        server.set_address('127.0.0.1')
        server.set_service('0')
        if method is not None:
            auth = GstRtspServer.RTSPAuth()
            token = GstRtspServer.RTSPToken()
            token.set_string('media.factory.role', 'user')
            user, password = self.args.user, self.args.password
            if method == GstRtsp.RTSPAuthMethod.BASIC:
                auth.add_basic(GstRtspServer.RTSPAuth.make_basic(user, password), token)
            else:
                auth.add_digest(user, password, token)
            auth.set_supported_methods(method)
            server.set_auth(auth)
        allow = Gst.Structure.from_string(
            'user, media.factory.access=(boolean)true, media.factory.construct=(boolean)true')[0]
        for path, launch in self.mounts.items():
            factory = GstRtspServer.RTSPMediaFactory()
            factory.set_launch('( %s )' % launch)
            factory.set_shared(path not in ('/file', '/bframes'))
            factory.connect('media-configure', self.on_configure)
            if method is not None:
                factory.add_role_from_structure(allow)
            server.get_mount_points().add_factory(path, factory)
        if server.attach(None) == 0:
            sys.exit('rtsp_server: cannot listen on 127.0.0.1')
        return server.get_bound_port()


def main():
    parser = argparse.ArgumentParser(description='Loopback RTSP test server (see the header).')
    parser.add_argument('--user', required=True)
    parser.add_argument('--password', required=True)
    parser.add_argument('--file', help='H.264 + AAC .mov served at /file')
    parser.add_argument('--bframes', help='H.264 .mov with B-frames served at /bframes')
    parser.add_argument('--max-lifetime', type=float, default=300.0, help='seconds')
    parser.add_argument('--rtcp-interval-ms', type=int, default=1000)
    parser.add_argument('--relay', help='impairment options of a udp_relay.py per UDP client')
    parser.add_argument('--parent-pid', type=int, default=PARENT,
                        help='exit when this process is no longer the parent')
    args = parser.parse_args()
    if args.file and not os.path.isfile(args.file):
        sys.exit('rtsp_server: no such file: %s' % args.file)

    Gst.init(None)
    loop = GLib.MainLoop()

    def parent_alive():
        if os.getppid() != args.parent_pid:
            loop.quit()
            return False
        return True

    if not parent_alive():
        sys.exit(0)
    GLib.timeout_add(250, parent_alive)
    GLib.timeout_add(int(args.max_lifetime * 1000), loop.quit)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGINT, loop.quit)

    server = Server(args)
    ports = [server.make(m) for m in (None, GstRtsp.RTSPAuthMethod.BASIC,
                                      GstRtsp.RTSPAuthMethod.DIGEST)]
    print('rtsp-ports open=%d basic=%d digest=%d' % tuple(ports), flush=True)
    loop.run()
    # Skip interpreter and GStreamer teardown: streaming threads may still be running.
    os._exit(0)


if __name__ == '__main__':
    main()
