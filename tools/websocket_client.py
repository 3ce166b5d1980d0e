"""A plain WebSocket client of Python's standard library, for the workbench's bench and tests: the handshake, whole
and fragmented messages, pings answered, and the permessage-deflate extension when the server takes it.

    socket = websocket_client.connect("ws://127.0.0.1:8400/socket?view=display", origin="http://127.0.0.1:8400")
    socket.send_text('{"type": "run"}')
    kind, data = socket.receive()  # ("text", str) or ("binary", bytes); raises Closed when the server closes

A refused handshake raises Refused with the HTTP status line and the body the server sent.
"""
import base64
import hashlib
import os
import select
import socket as sockets
import struct
import urllib.parse
import zlib

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


class Refused(Exception):
    def __init__(self, status, body):
        super().__init__(f"{status}: {body.strip()}")
        self.status = status
        self.body = body


class Closed(Exception):
    pass


class Connection:
    def __init__(self, stream, deflate):
        self.stream = stream
        self.deflate = deflate
        self.inflater = zlib.decompressobj(-15) if deflate else None
        self.buffer = bytearray()
        self.offset = 0
        # What the last receive() took off the wire, before inflating: the bench counts it.
        self.wire_bytes = 0

    def _take(self, count):
        while len(self.buffer) - self.offset < count:
            if self.offset:
                del self.buffer[:self.offset]
                self.offset = 0
            chunk = self.stream.recv(max(1 << 20, count - len(self.buffer)))
            if not chunk:
                raise Closed("the server closed the connection")
            self.buffer += chunk
        taken = bytes(self.buffer[self.offset:self.offset + count])
        self.offset += count
        return taken

    def _frame(self):
        first, second = self._take(2)
        length = second & 0x7F
        if length == 126:
            length = struct.unpack(">H", self._take(2))[0]
        elif length == 127:
            length = struct.unpack(">Q", self._take(8))[0]
        self.wire_bytes += 2 + length
        return first & 0x80 != 0, first & 0x40 != 0, first & 0x0F, self._take(length)

    def _send_frame(self, opcode, payload):
        mask = os.urandom(4)
        header = bytes([0x80 | opcode])
        if len(payload) < 126:
            header += bytes([0x80 | len(payload)])
        elif len(payload) < 65536:
            header += bytes([0x80 | 126]) + struct.pack(">H", len(payload))
        else:
            header += bytes([0x80 | 127]) + struct.pack(">Q", len(payload))
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.stream.sendall(header + mask + masked)

    def send_text(self, text):
        self._send_frame(0x1, text.encode())

    def send_binary(self, data):
        self._send_frame(0x2, data)

    def receive(self):
        """The next whole message; the number of frames it came in is in self.fragments."""
        self.wire_bytes = 0
        parts = []
        kind = None
        compressed = False
        self.fragments = 0
        while True:
            final, rsv1, opcode, payload = self._frame()
            if opcode == 0x8:
                raise Closed(payload[2:].decode(errors="replace") if len(payload) > 2 else "closed")
            if opcode == 0x9:
                self._send_frame(0xA, payload)
                continue
            if opcode == 0xA:
                continue
            if opcode in (0x1, 0x2):
                kind = "text" if opcode == 0x1 else "binary"
                compressed = rsv1
            parts.append(payload)
            self.fragments += 1
            if final:
                break
        data = b"".join(parts)
        if compressed:
            data = self.inflater.decompress(data + b"\x00\x00\xff\xff")
        return kind, data.decode() if kind == "text" else data

    def waiting(self, seconds):
        """Whether a message has begun to arrive within the seconds."""
        if len(self.buffer) > self.offset:
            return True
        return bool(select.select([self.stream], [], [], seconds)[0])

    def close(self):
        try:
            self._send_frame(0x8, struct.pack(">H", 1000))
        except OSError:
            pass
        self.stream.close()


def connect(url, origin=None, deflate=False, timeout=30, headers=()):
    """Opens the WebSocket at ws://HOST:PORT/PATH; deflate offers permessage-deflate."""
    parts = urllib.parse.urlsplit(url)
    stream = sockets.create_connection((parts.hostname, parts.port or 80), timeout=timeout)
    stream.setsockopt(sockets.IPPROTO_TCP, sockets.TCP_NODELAY, 1)
    key = base64.b64encode(os.urandom(16)).decode()
    target = parts.path + ("?" + parts.query if parts.query else "")
    lines = [f"GET {target} HTTP/1.1", f"Host: {parts.netloc}", "Upgrade: websocket", "Connection: Upgrade",
             f"Sec-WebSocket-Key: {key}", "Sec-WebSocket-Version: 13"]
    if origin:
        lines.append(f"Origin: {origin}")
    if deflate:
        lines.append("Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits")
    lines += list(headers)
    stream.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
    answer = b""
    while b"\r\n\r\n" not in answer:
        chunk = stream.recv(4096)
        if not chunk:
            break
        answer += chunk
    head, _, rest = answer.partition(b"\r\n\r\n")
    status, *fields = head.decode(errors="replace").split("\r\n")
    found = {}
    for field in fields:
        name, _, value = field.partition(":")
        found[name.strip().lower()] = value.strip()
    if " 101 " not in status + " ":
        length = int(found.get("content-length", "0") or 0)
        while len(rest) < length:
            chunk = stream.recv(4096)
            if not chunk:
                break
            rest += chunk
        stream.close()
        raise Refused(status, rest.decode(errors="replace"))
    accept = base64.b64encode(hashlib.sha1((key + GUID).encode()).digest()).decode()
    if found.get("sec-websocket-accept") != accept:
        stream.close()
        raise Refused(status, "the server's Sec-WebSocket-Accept is wrong")
    connection = Connection(stream, "permessage-deflate" in found.get("sec-websocket-extensions", ""))
    connection.buffer = bytearray(rest)
    return connection
