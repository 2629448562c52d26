#!/usr/bin/env python3
"""Scripted server of the platform's WebSocket stream protocol, for client tests.

Usage: fake_ws_stream_server.py --script FILE --log FILE [--max-lifetime SECONDS]
                                [--cert PEM --key PEM] [--hold-ms N]

Listens on 127.0.0.1 at a port picked by the system (TLS with --cert/--key) and
prints "PORT <n>" on standard output. With --hold-ms every connection is
accepted and then held for N milliseconds before the server reads its first
byte (the TLS or WebSocket handshake waits that long); N < 0 holds it until
the client leaves. Needs Debian's python3-websockets
(/usr/bin/python3). The script is a JSON object:

  "media":  {"file": clip, "video": "h264" | "hevc" | "jpeg", "audio": bool}
            a clip made by the ffmpeg CLI; its video (and AAC audio) are cut
            into access units at start-up (ffmpeg copies them out, nothing is
            re-encoded, into files beside the clip that later servers reuse)
  "connections": a list of action lists; connection k runs entry k (the last
            entry is reused for later connections)
  "log_close": true
            when a connection ends, log "close <code>": the close code the
            client sent (1005 none, 1006 no close frame)
  "upgrade": {"status": "1010 Switching Protocols", "headers": {"Name": "value"}}
            instead of WebSocket service: every connection's upgrade request
            is answered with this status line and the headers besides Upgrade,
            Connection and the Sec-WebSocket-Accept its key calls for; any
            byte the client sends after that is logged as "after the answer"

Actions:
  {"expect": "init"}     wait (up to 10 s) for the next text command whose
                         "cmd" is this name; commands before it are skipped
  {"answer": {...}}      the answer to "init" for the media: "mime", "vconf"
                         (Annex B parameter sets, Base64) and, with audio,
                         "aconf" (AudioSpecificConfig, Base64); members given
                         here replace those (null removes one)
  {"json": {...}}        send one text message holding this object
  {"text": "..."}        send text as it is
  {"fragments": ["..", ".."]}
                         send one text message in several WebSocket frames
  {"binary_hex": "00..."}
                         send one binary message
  {"large": {"size": n}} one video message of n bytes (kind 0, start code,
                         then a NAL header byte of an H.264 slice and filler)
  {"stream": {"frames": n, "loop": bool, "realtime": bool, "pts": start,
              "joined_params": bool}}
                         send access units: per unit a {"pts": text} message,
                         then each NAL unit of it as one binary message
                         (00, 00 00 00 01, unit) or a JPEG picture (00, four
                         zero bytes, picture), and the AAC frames of its time
                         without ADTS headers ({"pts": text}, then 01, frame).
                         The parameter sets in front of a key frame are not
                         sent (the answer carried them), unless
                         "joined_params": then they go in one message with the
                         key frame's first slice, each behind 00 00 00 01.
                         "frames" counts video units (default all), "loop"
                         repeats the clip until the client leaves, "realtime"
                         paces units at the clip's frame rate, "pts" is the
                         UTC time text of the first unit (default
                         20260101120000); "pts_fraction": digits written
                         after the "." of every unit's time instead of its
                         microseconds
  {"sleep_ms": n}        pause
  {"ping": "..."}        send a ping with this payload and wait (up to 10 s)
                         for its pong, then log the text "pong " + payload
  {"raw_hex": "..."}     write these bytes to the connection as they are
                         (a frame the protocol forbids, say)
  {"close": true}        close the connection
After the last action the connection stays open, logging commands, until the
client closes it.

Every message received is appended to the log file as one JSON line
{"conn": n, "t": seconds since the server started, "text": message}. The
server ends by itself when its parent process dies or its maximum lifetime
has passed.
"""

import argparse
import asyncio
import base64
import calendar
import hashlib
import json
import os
import ssl
import subprocess
import sys
import time
import traceback

import websockets

START = time.monotonic()


# ---- media -------------------------------------------------------------

def split_annexb(data):
    """NAL units of an Annex B stream, without their start codes."""
    units = []
    i = 0
    n = len(data)
    starts = []
    while True:
        j = data.find(b"\x00\x00\x01", i)
        if j < 0:
            break
        starts.append(j + 3)
        i = j + 3
    for k, s in enumerate(starts):
        end = starts[k + 1] - 3 if k + 1 < len(starts) else n
        unit = data[s:end]
        while unit.endswith(b"\x00"):
            unit = unit[:-1]
        if unit:
            units.append(unit)
    return units


def cached(source, path, make):
    """The bytes in path, made by make() and published by renaming when the
    file is not there yet or older than source: servers started one after
    another (or at once) cut a clip only once."""
    try:
        if os.path.getmtime(path) >= os.path.getmtime(source):
            with open(path, "rb") as f:
                return f.read()
    except OSError:
        pass
    data = make()
    try:
        temporary = "%s.%d.tmp" % (path, os.getpid())
        with open(temporary, "wb") as f:
            f.write(data)
        os.replace(temporary, path)
    except OSError:
        pass
    return data


def ffmpeg_out(path, suffix, args):
    def make():
        return subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-i", path] + args + ["-"],
                              check=True, stdout=subprocess.PIPE).stdout
    return cached(path, path + suffix, make)


def frame_rate(path):
    def make():
        return subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0",
                               "-show_entries", "stream=avg_frame_rate", "-of", "csv=p=0", path],
                              check=True, stdout=subprocess.PIPE).stdout
    num, _, den = cached(path, path + ".fps", make).decode().strip().partition("/")
    return float(num) / float(den or 1)


class Media:
    """Access units of a clip: video units (lists of NAL units, or one JPEG
    picture), the parameter sets, AAC frames and the AudioSpecificConfig."""

    def __init__(self, spec):
        path = spec["file"]
        self.kind = spec.get("video", "h264")
        self.fps = frame_rate(path)
        self.units = []
        self.params = []
        if self.kind == "jpeg":
            data = ffmpeg_out(path, ".ws.mjpeg", ["-an", "-c:v", "copy", "-f", "mjpeg"])
            pictures = data.split(b"\xff\xd8")
            self.units = [[b"\xff\xd8" + p] for p in pictures if p]
        else:
            fmt, bsf = ("h264", "h264_mp4toannexb") if self.kind == "h264" else \
                ("hevc", "hevc_mp4toannexb")
            data = ffmpeg_out(path, ".ws." + fmt,
                              ["-an", "-c:v", "copy", "-bsf:v", bsf, "-f", fmt])
            self.units = self.access_units(split_annexb(data))
        self.aac = []
        self.asc = b""
        if spec.get("audio"):
            self.read_aac(ffmpeg_out(path, ".ws.adts", ["-vn", "-c:a", "copy", "-f", "adts"]))

    def nal_type(self, unit):
        return unit[0] & 0x1F if self.kind == "h264" else (unit[0] >> 1) & 0x3F

    def is_param(self, unit):
        t = self.nal_type(unit)
        return t in (7, 8) if self.kind == "h264" else t in (32, 33, 34)

    def is_vcl(self, unit):
        t = self.nal_type(unit)
        return t in (1, 5) if self.kind == "h264" else t <= 31

    def first_slice(self, unit):
        # first_mb_in_slice / first_slice_segment_in_pic_flag is the first bit
        # after the NAL header.
        return unit[1 if self.kind == "h264" else 2] & 0x80 != 0

    def access_units(self, nals):
        units = []
        current = []
        has_vcl = False
        for unit in nals:
            if self.is_param(unit) and not self.params_complete():
                self.params.append(unit)
            starts_new = (not self.is_vcl(unit) and has_vcl) or \
                (self.is_vcl(unit) and has_vcl and self.first_slice(unit))
            if starts_new:
                units.append(current)
                current = []
                has_vcl = False
            current.append(unit)
            has_vcl = has_vcl or self.is_vcl(unit)
        if current:
            units.append(current)
        return units

    def params_complete(self):
        wanted = {7, 8} if self.kind == "h264" else {32, 33, 34}
        return wanted <= {self.nal_type(u) for u in self.params}

    def read_aac(self, data):
        i = 0
        while i + 7 <= len(data):
            if data[i] != 0xFF or data[i + 1] & 0xF0 != 0xF0:
                break
            protection_absent = data[i + 1] & 1
            length = ((data[i + 3] & 3) << 11) | (data[i + 4] << 3) | (data[i + 5] >> 5)
            header = 7 if protection_absent else 9
            if not self.asc:
                profile = (data[i + 2] >> 6) + 1
                rate_index = (data[i + 2] >> 2) & 0xF
                channels = ((data[i + 2] & 1) << 2) | (data[i + 3] >> 6)
                word = (profile << 11) | (rate_index << 7) | (channels << 3)
                self.asc = bytes([word >> 8, word & 0xFF])
                rates = [96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000,
                         12000, 11025, 8000, 7350]
                self.aac_rate = rates[rate_index]
            self.aac.append(data[i + header:i + length])
            i += length

    def mime(self):
        return {"h264": "video/mp4; codecs=avc1", "hevc": "video/x-hevc",
                "jpeg": "video/x-jpeg"}[self.kind]

    def answer(self):
        result = {"mime": self.mime()}
        if self.kind != "jpeg":
            vconf = b"".join(b"\x00\x00\x00\x01" + p for p in self.params)
            result["vconf"] = base64.b64encode(vconf).decode()
        if self.asc:
            result["aconf"] = base64.b64encode(self.asc).decode()
        return result


def time_text(seconds):
    whole = int(seconds)
    micro = int(round((seconds - whole) * 1000000))
    if micro >= 1000000:
        whole, micro = whole + 1, micro - 1000000
    return time.strftime("%Y%m%d%H%M%S", time.gmtime(whole)) + ".%06d" % micro


def parse_time_text(text):
    return calendar.timegm(time.strptime(text[:14], "%Y%m%d%H%M%S"))


# ---- connections -------------------------------------------------------

class Connection:
    def __init__(self, server, ws, index, actions):
        self.server = server
        self.ws = ws
        self.index = index
        self.actions = actions
        self.commands = asyncio.Queue()

    def log(self, text):
        self.server.log(self.index, text)

    async def receive(self):
        try:
            async for message in self.ws:
                if isinstance(message, bytes):
                    message = message.decode("latin-1")
                self.log(message)
                await self.commands.put(message)
        except websockets.ConnectionClosed:
            pass
        if self.server.log_close:
            self.log("close %d" % self.ws.close_code)
        await self.commands.put(None)

    async def expect(self, name):
        deadline = time.monotonic() + 10
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no " + name)
            message = await asyncio.wait_for(self.commands.get(), left)
            if message is None:
                raise websockets.ConnectionClosed(None, None)
            try:
                if json.loads(message).get("cmd") == name:
                    return
            except ValueError:
                pass

    def video_messages(self, unit, joined):
        media = self.server.media
        if media.kind == "jpeg":
            return [b"\x00\x00\x00\x00\x00" + unit[0]]
        start = b"\x00\x00\x00\x01"
        params = [n for n in unit if media.is_param(n)]
        others = [n for n in unit if not media.is_param(n)]
        messages = []
        for n in others:
            if joined and params and media.is_vcl(n):
                messages.append(b"\x00" + b"".join(start + p for p in params + [n]))
                params = []
            else:
                messages.append(b"\x00" + start + n)
        return messages

    async def stream(self, spec):
        media = self.server.media
        count = spec.get("frames", len(media.units))
        loop = spec.get("loop", False)
        realtime = spec.get("realtime", False)
        joined = spec.get("joined_params", False)
        fraction = spec.get("pts_fraction")
        first = parse_time_text(spec.get("pts", "20260101120000"))
        interval = 1.0 / media.fps
        audio_step = 1024.0 / media.aac_rate if media.aac else 0
        audio_next = 0
        started = time.monotonic()
        sent = 0
        while loop or sent < count:
            unit = media.units[sent % len(media.units)]
            at = sent * interval
            if realtime:
                wait = started + at - time.monotonic()
                if wait > 0:
                    await asyncio.sleep(wait)
            pts = time_text(first + at)
            if fraction is not None:
                pts = pts.split(".")[0] + "." + fraction
            await self.ws.send(json.dumps({"pts": pts}))
            for message in self.video_messages(unit, joined):
                await self.ws.send(message)
            while media.aac and audio_next * audio_step < at + interval:
                frame = media.aac[audio_next % len(media.aac)]
                await self.ws.send(json.dumps({"pts": time_text(first + audio_next * audio_step)}))
                await self.ws.send(b"\x01" + frame)
                audio_next += 1
            sent += 1

    async def run(self):
        receiver = asyncio.ensure_future(self.receive())
        try:
            for action in self.actions:
                await self.act(action)
            await receiver
        except (websockets.ConnectionClosed, TimeoutError, asyncio.TimeoutError):
            pass
        finally:
            receiver.cancel()

    async def act(self, action):
        if "expect" in action:
            await self.expect(action["expect"])
        elif "answer" in action:
            answer = self.server.media.answer() if self.server.media else {}
            for key, value in action["answer"].items():
                if value is None:
                    answer.pop(key, None)
                else:
                    answer[key] = value
            await self.ws.send(json.dumps(answer))
        elif "json" in action:
            await self.ws.send(json.dumps(action["json"]))
        elif "text" in action:
            await self.ws.send(action["text"])
        elif "fragments" in action:
            await self.ws.send(iter(action["fragments"]))
        elif "binary_hex" in action:
            await self.ws.send(bytes.fromhex(action["binary_hex"]))
        elif "large" in action:
            size = action["large"]["size"]
            body = b"\x00\x00\x00\x00\x01\x41" + bytes((i * 7) & 0xFF for i in range(size - 6))
            await self.ws.send(body)
        elif "stream" in action:
            await self.stream(action["stream"])
        elif "ping" in action:
            waiter = await self.ws.ping(action["ping"].encode())
            await asyncio.wait_for(waiter, 10)
            self.log("pong " + action["ping"])
        elif "raw_hex" in action:
            self.ws.transport.write(bytes.fromhex(action["raw_hex"]))
        elif "sleep_ms" in action:
            await asyncio.sleep(action["sleep_ms"] / 1000.0)
        elif "close" in action:
            await self.ws.close()
        else:
            raise ValueError("unknown action %r" % action)


class Server:
    def __init__(self, script, log_path):
        self.connections = script.get("connections", [[]])
        self.log_path = log_path
        self.count = 0
        self.media = Media(script["media"]) if "media" in script else None
        self.log_close = script.get("log_close", False)
        self.upgrade = script.get("upgrade")

    def log(self, index, text):
        record = {"conn": index, "t": round(time.monotonic() - START, 6), "text": text}
        with open(self.log_path, "a") as log:
            log.write(json.dumps(record) + "\n")

    async def answer_upgrade(self, reader, writer):
        """One connection answered with the script's own upgrade answer."""
        index = self.count
        self.count += 1
        try:
            request = await reader.readuntil(b"\r\n\r\n")
            key = ""
            for line in request.decode("latin-1").split("\r\n")[1:]:
                name, _, value = line.partition(":")
                if name.strip().lower() == "sec-websocket-key":
                    key = value.strip()
            accept = base64.b64encode(hashlib.sha1(
                (key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()).decode()
            lines = ["HTTP/1.1 " + self.upgrade.get("status", "101 Switching Protocols"),
                     "Upgrade: websocket", "Connection: Upgrade",
                     "Sec-WebSocket-Accept: " + accept]
            lines += ["%s: %s" % item for item in self.upgrade.get("headers", {}).items()]
            writer.write(("\r\n".join(lines) + "\r\n\r\n").encode())
            await writer.drain()
            while True:
                data = await reader.read(65536)
                if not data:
                    break
                self.log(index, "after the answer")
        except (ConnectionError, OSError, asyncio.IncompleteReadError, ssl.SSLError):
            pass
        finally:
            writer.close()

    async def handle(self, ws, path=None):
        index = self.count
        self.count += 1
        actions = self.connections[min(index, len(self.connections) - 1)]
        try:
            await Connection(self, ws, index, actions).run()
        except Exception:
            traceback.print_exc()
            raise


async def watch_parent(parent, lifetime):
    deadline = time.monotonic() + lifetime
    while os.getppid() == parent and time.monotonic() < deadline:
        await asyncio.sleep(0.2)
    os._exit(0)


async def hold_then_relay(reader, writer, port, hold_ms):
    """One held connection: nothing is read for hold_ms (for ever when < 0),
    then its bytes go both ways between the client and the server at port."""
    try:
        if hold_ms < 0:
            await reader.read()
            return
        await asyncio.sleep(hold_ms / 1000.0)
        inner_reader, inner_writer = await asyncio.open_connection("127.0.0.1", port)

        async def pipe(source, sink):
            try:
                while True:
                    data = await source.read(65536)
                    if not data:
                        break
                    sink.write(data)
                    await sink.drain()
            except (ConnectionError, OSError):
                pass
            finally:
                sink.close()

        await asyncio.gather(pipe(reader, inner_writer), pipe(inner_reader, writer))
    except (ConnectionError, OSError):
        pass
    finally:
        writer.close()


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--max-lifetime", type=float, default=60)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--hold-ms", type=int, default=0)
    args = parser.parse_args()
    with open(args.script) as f:
        script = json.load(f)
    server = Server(script, args.log)
    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
    parent = os.getppid()
    if server.upgrade is not None:
        raw = await asyncio.start_server(server.answer_upgrade, "127.0.0.1", 0, ssl=context)
        async with raw:
            print("PORT %d" % raw.sockets[0].getsockname()[1], flush=True)
            await watch_parent(parent, args.max_lifetime)
        return
    async with websockets.serve(server.handle, "127.0.0.1", 0, ssl=context,
                                max_size=None, compression=None) as listening:
        port = listening.sockets[0].getsockname()[1]
        if args.hold_ms == 0:
            print("PORT %d" % port, flush=True)
            await watch_parent(parent, args.max_lifetime)
            return
        holding = await asyncio.start_server(
            lambda r, w: hold_then_relay(r, w, port, args.hold_ms), "127.0.0.1", 0)
        async with holding:
            print("PORT %d" % holding.sockets[0].getsockname()[1], flush=True)
            await watch_parent(parent, args.max_lifetime)


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
