#!/usr/bin/env python3
"""A stand-in for FlightGear's web server, for the link's tests: python3 standin.py [--port-file FILE] [CAPTURE].

Speaks the forms the real one does (GET and POST /json/PATH, the WebSocket /PropertyListener with addListener
and get) from the answers captured from a live FlightGear (capture.json beside this file). The tests steer it
over HTTP:
  POST /_standin/set    {"path": P, "value": V}   the property changes, as in flight, and listeners hear it
                                                  ("repeat": N times)
  POST /_standin/mode   {"mode": M}               how the following answers come (MODES below); "slow"
                                                  takes "seconds" (default 10)
  POST /_standin/pause  {"seconds": S}            the server goes away (every connection closed) and comes back;
                                                  with "after_listening": T, T seconds after the next listener
  GET  /_standin/writes                           the property writes received, in order
It listens on 127.0.0.1 only, on a free port that it writes to --port-file, and stops after --lifetime seconds.
"""
import argparse
import base64
import hashlib
import json
import os
import socket
import struct
import sys
import threading
import time

MODES = {
    "normal": "answers as FlightGear gives them",
    "huge": "every value 1e308",
    "overflow": "every value 1e999, beyond any double",
    "wrong-type": "every value a text",
    "truncated": "every answer cut off halfway",
    "garbage": "every answer bytes that are not JSON, control characters, a space and a tilde first (\"bytes\" of them)",
    "no-path": "every answer JSON without its \"path\"",
    "path-not-text": "every answer's \"path\" a number",
    "not-an-object": "every answer a JSON array",
    "oversized": "every answer a megabyte long, or exactly \"bytes\" long",
    "binary": "WebSocket answers as binary messages",
    "slow": "no answer at all for a while, and changes lost meanwhile, as from a FlightGear that stalls",
    "slow-writes": "every property write answered \"seconds\" late (default 10), the reads as ever",
    "no-websocket": "the WebSocket upgrade refused, as a server without it would",
    "server-error": "the WebSocket upgrade refused, and every GET of a property answered 500",
}
SLOW_SECONDS = 10.0
OVERSIZED_BYTES = (1 << 20) + 200
WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def canonical(path):
    path = "/" + path.strip("/")
    return "/".join(part[:-3] if part.endswith("[0]") else part for part in path.split("/"))


class Store:
    def __init__(self, capture):
        self.lock = threading.Lock()
        self.nodes = {}
        self.writes = []
        self.mode = "normal"
        self.slow_until = 0.0
        self.write_delay = 0.0
        self.bytes = None  # the length "bytes" asks of the oversized and the garbage answers
        self.connections = set()
        self.pause_when_listened = None  # (after, seconds) for the next listener
        for answer in capture["get"].values():
            if answer["status"] == 200:
                node = json.loads(answer["body"])
                self.nodes[canonical(node["path"])] = node
        self.started = time.time()

    def answer(self, path, text_form=True):
        """The answer for a property as the mode has it, or None for a property FlightGear does not have."""
        with self.lock:
            node = self.nodes.get(canonical(path))
            mode = self.mode
        if node is None:
            return None
        node = dict(node, ts=round(time.time() - self.started, 6))
        body = json.dumps(node, separators=(",", ":"))
        if "value" in node and mode in ("huge", "overflow", "wrong-type"):
            raw = json.dumps(node["value"])
            forged = {"huge": "1e308", "overflow": "1e999", "wrong-type": '"not a number"'}[mode]
            body = body.replace('"value":' + raw, '"value":' + forged, 1)
        elif mode == "truncated":
            body = body[: len(body) // 2]
        elif mode == "garbage":
            body = ("\x00\x1f\x7f<html> ~" + body[::-1])[: self.bytes]
        elif mode in ("no-path", "path-not-text"):
            forged = {k: v for k, v in node.items() if k != "path"}
            if mode == "path-not-text":
                forged["path"] = 17
            body = json.dumps(forged, separators=(",", ":"))
        elif mode == "not-an-object":
            body = "[" + body + "]"
        elif mode == "oversized":
            padding = (self.bytes or OVERSIZED_BYTES) - len(body) - len(',"padding":""')
            body = body[:-1] + ',"padding":"' + "x" * padding + '"}'
        return body

    def set(self, path, value):
        with self.lock:
            key = canonical(path)
            node = self.nodes.get(key)
            if node is None:
                node = {"path": key, "name": key.rsplit("/", 1)[1], "index": 0, "nChildren": 0}
                self.nodes[key] = node
            node["value"] = value
            node["type"] = ("bool" if isinstance(value, bool) else "double" if isinstance(value, (int, float))
                            else "string")
            connections = list(self.connections)
        for c in connections:
            c.changed(key)


class Connection:
    def __init__(self, server, sock):
        self.server, self.sock, self.store = server, sock, server.store
        self.listening = set()
        self.send_lock = threading.Lock()
        self.websocket = False

    def exact(self, n):
        data = b""
        while len(data) < n:
            part = self.sock.recv(n - len(data))
            if not part:
                raise EOFError
            data += part
        return data

    def wait_if_slow(self):
        while time.time() < self.store.slow_until:
            time.sleep(0.05)

    # ---- HTTP

    def read_request(self, first):
        data = first
        while b"\r\n\r\n" not in data:
            part = self.sock.recv(65536)
            if not part:
                raise EOFError
            data += part
        head, rest = data.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        method, target, version = lines[0].split(" ", 2)
        headers = {k.strip().lower(): v.strip() for k, v in (l.split(":", 1) for l in lines[1:] if ":" in l)}
        length = int(headers.get("content-length", "0"))
        while len(rest) < length:
            part = self.sock.recv(65536)
            if not part:
                raise EOFError
            rest += part
        return method, target, version, headers, rest[:length], rest[length:]

    def reply(self, status, body, reason="OK"):
        data = body.encode("latin-1", "replace") if isinstance(body, str) else body
        self.sock.sendall(("HTTP/1.1 %d %s\r\nContent-Type: application/json; charset=UTF-8\r\n"
                           "Content-Length: %d\r\nConnection: keep-alive\r\n\r\n" % (status, reason, len(data))).encode()
                          + data)

    def control(self, method, target, body):
        order = json.loads(body or b"{}")
        if target == "/_standin/set":
            for _ in range(int(order.get("repeat", 1))):
                self.store.set(order["path"], order["value"])
        elif target == "/_standin/mode":
            if order["mode"] not in MODES:
                return self.reply(400, json.dumps({"error": "modes: " + ", ".join(MODES)}))
            with self.store.lock:
                self.store.mode = order["mode"]
                if order["mode"] == "slow":
                    self.store.slow_until = time.time() + float(order.get("seconds", SLOW_SECONDS))
                slow_writes = order["mode"] == "slow-writes"
                self.store.write_delay = float(order.get("seconds", SLOW_SECONDS)) if slow_writes else 0.0
                self.store.bytes = int(order["bytes"]) if "bytes" in order else None
        elif target == "/_standin/pause" and "after_listening" in order:
            with self.store.lock:
                self.store.pause_when_listened = (float(order["after_listening"]), float(order["seconds"]))
        elif target == "/_standin/pause":
            self.reply(200, "{}")
            threading.Thread(target=self.server.pause, args=(float(order["seconds"]),), daemon=True).start()
            return None
        elif target == "/_standin/writes":
            with self.store.lock:
                return self.reply(200, json.dumps(self.store.writes))
        else:
            return self.reply(404, "{}")
        return self.reply(200, "{}")

    def serve(self):
        pending = b""
        while True:
            method, target, version, headers, body, pending = self.read_request(pending)
            if version != "HTTP/1.1":  # what the link speaks
                self.reply(505, "{}", "HTTP Version Not Supported")
                continue
            if target.startswith("/_standin/"):
                self.control(method, target, body)
                continue
            if target == "/PropertyListener" and headers.get("upgrade", "").lower() == "websocket":
                if self.store.mode in ("no-websocket", "server-error"):
                    self.reply(404, "{}", "Not Found")
                    continue
                accept = base64.b64encode(hashlib.sha1((headers["sec-websocket-key"] + WS_GUID).encode()).digest())
                self.sock.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                  b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
                return self.serve_websocket()
            path = target.split("?", 1)[0]
            if not path.startswith("/json/"):
                self.reply(404, "{}", "Not Found")
                continue
            path = path[len("/json"):]
            self.wait_if_slow()
            if method == "POST":
                time.sleep(self.store.write_delay)
                value = json.loads(body)["value"]
                with self.store.lock:
                    self.store.writes.append({"path": canonical(path), "value": value})
                self.store.set(path, value)
                self.reply(200, "{}")
                continue
            answer = self.store.answer(path)
            if self.store.mode == "server-error":
                self.reply(500, "{}", "Internal Server Error")
            elif answer is None:
                self.reply(404, "{}", "Not Found")
            else:
                self.reply(200, answer)

    # ---- WebSocket

    def send_frame(self, text, opcode=0x1):
        data = text.encode("latin-1", "replace")
        n = len(data)
        head = bytes([0x80 | opcode])
        head += bytes([n]) if n < 126 else bytes([126]) + struct.pack(">H", n) if n < 65536 else \
            bytes([127]) + struct.pack(">Q", n)
        with self.send_lock:
            self.sock.sendall(head + data)

    def push(self, path):
        answer = self.store.answer(path)
        if answer is None:
            return
        self.wait_if_slow()
        self.send_frame(answer, 0x2 if self.store.mode == "binary" else 0x1)

    def changed(self, path):
        if time.time() < self.store.slow_until:
            return
        if self.websocket and path in self.listening:
            try:
                self.push(path)
            except OSError:
                pass

    def serve_websocket(self):
        self.websocket = True
        while True:
            head = self.exact(2)
            n = head[1] & 127
            if n == 126:
                n = struct.unpack(">H", self.exact(2))[0]
            elif n == 127:
                n = struct.unpack(">Q", self.exact(8))[0]
            mask = self.exact(4) if head[1] & 0x80 else b"\0\0\0\0"
            data = bytes(b ^ mask[i % 4] for i, b in enumerate(self.exact(n)))
            opcode = head[0] & 0x0F
            if opcode == 0x8:
                return
            if opcode == 0x9:
                with self.send_lock:
                    self.sock.sendall(bytes([0x8A, len(data)]) + data)
                continue
            request = json.loads(data)
            node = canonical(request.get("node", ""))
            if request.get("command") == "addListener":
                self.listening.add(node)
                with self.store.lock:
                    has_value = "value" in self.store.nodes.get(node, {})
                    pause, self.store.pause_when_listened = self.store.pause_when_listened, None
                if pause:
                    threading.Thread(target=self.server.pause_later, args=pause, daemon=True).start()
                if has_value:
                    self.push(node)
            elif request.get("command") == "get":
                self.push(node)


class Server:
    def __init__(self, store, lifetime):
        self.store = store
        self.lifetime = lifetime
        self.port = 0
        self.listener = None
        self.open()

    def open(self):
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", self.port))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]

    def pause(self, seconds):
        listener, self.listener = self.listener, None
        listener.close()
        with self.store.lock:
            connections = list(self.store.connections)
        for c in connections:
            try:
                c.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        time.sleep(seconds)
        self.open()

    def pause_later(self, after, seconds):
        time.sleep(after)
        self.pause(seconds)

    def handle(self, sock):
        c = Connection(self, sock)
        with self.store.lock:
            self.store.connections.add(c)
        try:
            c.serve()
        except (EOFError, OSError, ValueError, KeyError):
            pass
        finally:
            with self.store.lock:
                self.store.connections.discard(c)
            sock.close()

    def run(self):
        end = time.time() + self.lifetime
        while time.time() < end:
            listener = self.listener
            if listener is None:
                time.sleep(0.05)
                continue
            listener.settimeout(0.2)
            try:
                sock, _ = listener.accept()
            except (socket.timeout, OSError):
                continue
            sock.settimeout(None)
            threading.Thread(target=self.handle, args=(sock,), daemon=True).start()


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("capture", nargs="?", default=os.path.join(here, "capture.json"))
    parser.add_argument("--port-file")
    parser.add_argument("--lifetime", type=float, default=600.0)
    args = parser.parse_args()
    server = Server(Store(json.load(open(args.capture))), args.lifetime)
    if args.port_file:
        with open(args.port_file + ".part", "w") as out:
            out.write("%d\n" % server.port)
        os.replace(args.port_file + ".part", args.port_file)
    print("standin: FlightGear's web server stands in at 127.0.0.1:%d" % server.port, flush=True)
    server.run()


if __name__ == "__main__":
    sys.exit(main())
