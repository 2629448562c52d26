#!/usr/bin/env python3
"""Scripted RTSP server for client tests: what a standard server will not do.

Usage: fake_rtsp_server.py --script FILE --log FILE [--max-lifetime SECONDS]

Listens on 127.0.0.1 at a port picked by the system and prints "PORT <n>" on
standard output. Each accepted connection runs the next entry of the
script's "connections" list (the last entry is reused when there are more
connections than entries). An entry is a list of actions:

  {"expect": "DESCRIBE"}   read one request (header and Content-Length body)
                           and log it; "expect" names the method wanted
  {"respond": {"status": "200 OK", "headers": [...], "body": "..."}}
                           send a response; CSeq of the last request is added
                           first unless "cseq" is false or given explicitly;
                           Content-Length is added for a body
  {"send": "text"}         send text as it is
  {"send_hex": "2400..."}  send raw bytes
  {"chunks": [...], "delay_ms": n}
                           send the texts one by one with a pause between
  {"sleep_ms": n}          pause
  {"rtcp": {"channel": 1, "ssrc": n, "packets": ["sr", "app:EOS", "bye"]}}
                           send one RTCP compound packet interleaved on the
                           channel: a sender report ("sr"), APP packets
                           ("app:" + a name of up to four letters, padded
                           with zero bytes) and a BYE ("bye"), all from ssrc
  {"stream_h264": {"file": "clip.h264", "channel": 0, "max_payload": 1000}}
                           send the H.264 elementary stream (Annex B) of the
                           file as interleaved RTP on the channel: one packet
                           per NAL unit, FU-A fragments for units larger than
                           max_payload; optional "payload_type" (96), "ssrc",
                           "fps" (15: the time stamp step per picture)
  {"units": {"channel": 0, "size": 0, "interval_ms": 0, "seconds": 5}}
                           send interleaved units of size zero bytes on the
                           channel, one per interval (0: as fast as the
                           socket takes them), for that many seconds or
                           until the peer closes
  {"close": true}          close the connection
In texts, {cseq} stands for the CSeq of the last request read on the
connection and {port} for the listening port. After the last action the
connection keeps logging requests without answering until the peer closes.

With "tunnel": true at the top of the script every request arrives wrapped
in an HTTP POST envelope ("POST <path> HTTP/1.0", "Content-length: <n>",
empty line, the RTSP text); the server unwraps it and answers the RTSP
request as usual. Every request read is appended to the log file as one
JSON line {"conn": n, "request": text, "expected": method}; in tunnel mode
the line also holds "envelope" (the POST header) and "envelope_ok" (true
when the path is TUNNEL_PATH and the Content-length is the length of the
RTSP text that follows it). The server ends by itself
when its parent process dies or its maximum lifetime has passed.
"""

import json
import re
import socket
import struct
import sys
import threading
import time

import scripted_peer


def rtcp_compound(ssrc, packets):
    """The bytes of one RTCP compound packet (see the "rtcp" action)."""
    data = b""
    for packet in packets:
        if packet == "sr":
            now = time.time()
            ntp_msw = int(now) + 2208988800
            ntp_lsw = int((now % 1) * (1 << 32))
            data += struct.pack("!BBHIIIIII", 0x80, 200, 6, ssrc, ntp_msw & 0xFFFFFFFF,
                                ntp_lsw, 0, 0, 0)
        elif packet.startswith("app:"):
            name = packet[4:].encode("latin-1")[:4].ljust(4, b"\0")
            data += struct.pack("!BBHI", 0x80, 204, 2, ssrc) + name
        elif packet == "bye":
            data += struct.pack("!BBHI", 0x81, 203, 1, ssrc)
        else:
            raise ValueError("unknown RTCP packet " + packet)
    return data


TUNNEL_PATH = "/cgi-bin/nph-rtsp_http_tunnel"


def nal_units(data):
    """The NAL units of an Annex B stream, without their start codes."""
    starts = [m.end() for m in re.finditer(b"\x00\x00\x01", data)]
    units = []
    for i, start in enumerate(starts):
        end = starts[i + 1] - 3 if i + 1 < len(starts) else len(data)
        unit = data[start:end]
        while i + 1 < len(starts) and unit.endswith(b"\x00"):
            unit = unit[:-1]  # the zero byte of a four-byte start code
        if unit:
            units.append(unit)
    return units


def h264_rtp_packets(units, payload_type, ssrc, step, max_payload):
    """RTP packets for the NAL units: a picture starts at a slice whose first
    macroblock is 0 or at a parameter set, SEI or delimiter after a slice;
    the last packet of each picture carries the marker bit."""
    pictures = []
    previous_was_slice = False
    for unit in units:
        kind = unit[0] & 0x1F
        is_slice = kind in (1, 5)
        first_mb_zero = is_slice and len(unit) > 1 and unit[1] & 0x80
        if not pictures or (is_slice and first_mb_zero and previous_was_slice) or \
                (kind in (6, 7, 8, 9) and previous_was_slice):
            pictures.append([])
        pictures[-1].append(unit)
        previous_was_slice = is_slice
    packets = []
    sequence = 0
    for index, picture in enumerate(pictures):
        timestamp = (index * step) & 0xFFFFFFFF
        payloads = []
        for unit in picture:
            if len(unit) <= max_payload:
                payloads.append(unit)
                continue
            indicator = (unit[0] & 0xE0) | 28
            body = unit[1:]
            room = max_payload - 2
            for at in range(0, len(body), room):
                header = unit[0] & 0x1F
                if at == 0:
                    header |= 0x80
                if at + room >= len(body):
                    header |= 0x40
                payloads.append(bytes([indicator, header]) + body[at:at + room])
        for i, payload in enumerate(payloads):
            marker = 0x80 if i == len(payloads) - 1 else 0
            packets.append(struct.pack("!BBHII", 0x80, marker | payload_type,
                                       sequence & 0xFFFF, timestamp, ssrc) + payload)
            sequence += 1
    return packets


def interleaved(channel, data):
    return struct.pack("!cBH", b"$", channel, len(data)) + data


class Connection:
    def __init__(self, server, sock, index, actions):
        self.server = server
        self.sock = sock
        self.index = index
        self.actions = actions
        self.buffer = b""
        self.cseq = ""
        self.envelope = ""
        self.envelope_ok = False

    def skip_interleaved(self):
        """Drops interleaved frames ("$", channel, 2-byte length) that the
        client sends (RTCP reports) before its next request."""
        while True:
            while len(self.buffer) < 4:
                data = self.sock.recv(65536)
                if not data:
                    return False
                self.buffer += data
            if self.buffer[:1] != b"$":
                return True
            length = 4 + struct.unpack("!H", self.buffer[2:4])[0]
            while len(self.buffer) < length:
                data = self.sock.recv(65536)
                if not data:
                    return False
                self.buffer += data
            self.buffer = self.buffer[length:]

    def read_request(self):
        """The next request text, or None at the end of the connection. In
        tunnel mode the envelope's header and whether it is sound are kept
        in self.envelope and self.envelope_ok."""
        if not self.skip_interleaved():
            return None
        if not self.server.tunnel:
            return self.read_rtsp()
        header = self.read_header()
        if header is None:
            return None
        header = header.decode("latin-1")
        text = self.read_rtsp()
        if text is None:
            return None
        match = re.search(r"(?m)^Content-length: (\d+)\r$", header)
        self.envelope = header
        self.envelope_ok = (header.startswith("POST " + TUNNEL_PATH + " HTTP/1.0\r\n")
                            and match is not None
                            and int(match.group(1)) == len(text.encode("latin-1")))
        return text

    def read_header(self):
        """Bytes up to and including the next empty line, or None."""
        while b"\r\n\r\n" not in self.buffer:
            data = self.sock.recv(65536)
            if not data:
                return None
            self.buffer += data
        end = self.buffer.index(b"\r\n\r\n") + 4
        header = self.buffer[:end]
        self.buffer = self.buffer[end:]
        return header

    def read_rtsp(self):
        header = self.read_header()
        if header is None:
            return None
        match = re.search(rb"(?im)^content-length:\s*(\d+)", header)
        length = int(match.group(1)) if match else 0
        while len(self.buffer) < length:
            data = self.sock.recv(65536)
            if not data:
                break
            self.buffer += data
        body = self.buffer[:length]
        self.buffer = self.buffer[length:]
        text = (header + body).decode("latin-1")
        match = re.search(r"(?im)^cseq:\s*(\d+)", text)
        self.cseq = match.group(1) if match else ""
        return text

    def expand(self, text):
        return text.replace("{cseq}", self.cseq).replace("{port}", str(self.server.port))

    def send(self, data):
        if isinstance(data, str):
            data = self.expand(data).encode("latin-1")
        self.sock.sendall(data)

    def respond(self, spec):
        lines = ["RTSP/1.0 " + spec.get("status", "200 OK")]
        cseq = spec.get("cseq", True)
        if cseq is True:
            lines.append("CSeq: {cseq}")
        elif cseq is not False and cseq is not None:
            lines.append("CSeq: " + str(cseq))
        lines.extend(spec.get("headers", []))
        body = self.expand(spec.get("body", ""))
        if body:
            lines.append("Content-Length: %d" % len(body.encode("latin-1")))
        self.send("\r\n".join(lines) + "\r\n\r\n")
        if body:
            self.sock.sendall(body.encode("latin-1"))

    def log(self, text, expected):
        record = {"conn": self.index, "request": text, "expected": expected}
        if self.server.tunnel:
            record["envelope"] = self.envelope
            record["envelope_ok"] = self.envelope_ok
        self.server.log(record)

    def stream_h264(self, spec):
        with open(spec["file"], "rb") as f:
            units = nal_units(f.read())
        step = 90000 // spec.get("fps", 15)
        for packet in h264_rtp_packets(units, spec.get("payload_type", 96),
                                       spec.get("ssrc", 0x4B530002), step,
                                       spec.get("max_payload", 1400)):
            self.sock.sendall(interleaved(spec.get("channel", 0), packet))

    def run(self):
        try:
            for action in self.actions:
                if "expect" in action:
                    text = self.read_request()
                    if text is None:
                        return
                    self.log(text, action["expect"])
                elif "respond" in action:
                    self.respond(action["respond"])
                elif "send" in action:
                    self.send(action["send"])
                elif "send_hex" in action:
                    self.send(bytes.fromhex(action["send_hex"]))
                elif "chunks" in action:
                    for i, chunk in enumerate(action["chunks"]):
                        if i:
                            time.sleep(action.get("delay_ms", 50) / 1000.0)
                        self.send(chunk)
                elif "rtcp" in action:
                    spec = action["rtcp"]
                    data = rtcp_compound(spec.get("ssrc", 0x4B530001), spec["packets"])
                    self.send(interleaved(spec.get("channel", 1), data))
                elif "stream_h264" in action:
                    self.stream_h264(action["stream_h264"])
                elif "units" in action:
                    spec = action["units"]
                    unit = interleaved(spec.get("channel", 0), b"\0" * spec.get("size", 0))
                    burst = unit * (1 if spec.get("interval_ms", 0) else 256)
                    end = time.monotonic() + spec.get("seconds", 5)
                    while time.monotonic() < end:
                        self.sock.sendall(burst)
                        if spec.get("interval_ms", 0):
                            time.sleep(spec["interval_ms"] / 1000.0)
                elif "sleep_ms" in action:
                    time.sleep(action["sleep_ms"] / 1000.0)
                elif action.get("close"):
                    return
            while True:
                text = self.read_request()
                if text is None:
                    return
                self.log(text, "")
        except OSError:
            pass
        finally:
            try:
                self.sock.close()
            except OSError:
                pass


class Server:
    def __init__(self, script, log_path):
        self.script = script
        self.tunnel = bool(script.get("tunnel", False))
        self.log_path = log_path
        self.log_lock = threading.Lock()
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]

    def log(self, record):
        with self.log_lock:
            with open(self.log_path, "a", encoding="utf-8") as f:
                f.write(json.dumps(record) + "\n")
                f.flush()

    def serve(self):
        connections = self.script.get("connections", [[]])
        index = 0
        while True:
            sock, _ = self.listener.accept()
            actions = connections[min(index, len(connections) - 1)]
            worker = Connection(self, sock, index, actions)
            threading.Thread(target=worker.run, daemon=True).start()
            index += 1


def main():
    script, log_path = scripted_peer.start()
    server = Server(script, log_path)
    sys.stdout.write("PORT %d\n" % server.port)
    sys.stdout.flush()
    server.serve()


if __name__ == "__main__":
    main()
