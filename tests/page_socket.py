"""The page's side of the workbench's socket for the tests that drive gauge_host serve from Python: the WebSocket
handshake as the page makes it, text messages in and out, and raw frames for the tests that send what no page
would."""
import base64
import json
import os
import socket
import struct
import time


class socket_client:
    """The page's side of the workbench's socket, as little of it as a test needs: text messages in and out."""

    def __init__(self, port, path="/socket", receive_buffer=None):
        if receive_buffer is None:
            self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        else:  # set before connecting, so that the window offered to the server is that small
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
            self.sock.settimeout(30)
            self.sock.connect(("127.0.0.1", port))
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
                           f"Origin: http://127.0.0.1:{port}\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            head += self.sock.recv(1)
        if b" 101 " not in head.split(b"\r\n")[0]:
            raise RuntimeError("no WebSocket: " + head.decode(errors="replace"))

    def send(self, message):
        self.send_frame(json.dumps(message).encode())

    def send_frame(self, data, declared=None, opcode=0x1):
        """One masked frame of the payload; a declared length longer than the payload leaves the frame unfinished."""
        size = len(data) if declared is None else declared
        if size < 126:
            head = struct.pack("!BB", 0x80 | opcode, 0x80 | size)
        elif size < 65536:
            head = struct.pack("!BBH", 0x80 | opcode, 0x80 | 126, size)
        else:
            head = struct.pack("!BBQ", 0x80 | opcode, 0x80 | 127, size)
        mask = os.urandom(4)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(data)) if len(data) < 65536 else \
            (int.from_bytes(data, "little") ^ int.from_bytes(mask * (len(data) // 4 + 1), "little")
             ).to_bytes(len(data) + 4, "little")[:len(data)]
        self.sock.sendall(head + mask + masked)

    def close(self):
        self.sock.close()

    def closed_within(self, seconds):
        """Whether the server closes the socket (a close frame or the end of the stream) within the time; whatever
        else comes meanwhile is passed over."""
        end = time.monotonic() + seconds
        try:
            while time.monotonic() < end:
                self.sock.settimeout(max(0.05, end - time.monotonic()))
                first, second = self._exactly(2)
                size = second & 0x7F
                if size == 126:
                    size = struct.unpack("!H", self._exactly(2))[0]
                elif size == 127:
                    size = struct.unpack("!Q", self._exactly(8))[0]
                self._exactly(size)
                if first & 0x0F == 0x8:
                    return True
        except (socket.timeout, TimeoutError):
            return False
        except (RuntimeError, OSError):
            return True
        finally:
            self.sock.settimeout(30)
        return False

    def _exactly(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise RuntimeError("the server closed the socket")
            data += chunk
        return data

    def receive(self):
        """The next text message as JSON, put together from its frames (a long one comes in several); pictures
        (binary) are passed over."""
        kind, payload = None, b""
        while True:
            first, second = self._exactly(2)
            size = second & 0x7F
            if size == 126:
                size = struct.unpack("!H", self._exactly(2))[0]
            elif size == 127:
                size = struct.unpack("!Q", self._exactly(8))[0]
            data = self._exactly(size)
            opcode = first & 0x0F
            if opcode in (0x1, 0x2):
                kind, payload = opcode, data
            elif opcode == 0x0:
                payload += data
            else:
                continue  # a control frame between the frames of a message
            if first & 0x80 and kind == 0x1:
                return json.loads(payload)

    def picture_within(self, seconds):
        """Whether a picture (a binary message) comes within the time; text meanwhile is passed over."""
        end = time.monotonic() + seconds
        try:
            while time.monotonic() < end:
                self.sock.settimeout(max(0.05, end - time.monotonic()))
                first, second = self._exactly(2)
                size = second & 0x7F
                if size == 126:
                    size = struct.unpack("!H", self._exactly(2))[0]
                elif size == 127:
                    size = struct.unpack("!Q", self._exactly(8))[0]
                self._exactly(size)
                if first & 0x0F == 0x2:
                    return True
        except (socket.timeout, TimeoutError):
            return False
        finally:
            self.sock.settimeout(30)
        return False

    def until(self, test, seconds=30):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            message = self.receive()
            if test(message):
                return message
        raise AssertionError("no such message came")


