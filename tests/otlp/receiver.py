"""An OTLP/HTTP receiver on 127.0.0.1 for the tests, as a collector or as a misbehaving
server. Modes:
  ok             answers 200 and keeps every document, parsed, with its path
  unavailable    answers 503 "overloaded"
  never_accepts  listens but never accepts (the kernel completes the handshakes)
  trickle        sends its answer one byte every half second
  endless        sends a 200 head and then a body without end
With a certificate and key it serves https; a client that does not complete the TLS
handshake gets nothing read. Every request read and every connection the client ends
while being answered are noted, so tests wait for them instead of sleeping."""

import json
import socket
import ssl
import threading
import time

MODES = ("ok", "unavailable", "never_accepts", "trickle", "endless")


class Receiver:
    def __init__(self, mode="ok", tls=None):
        """tls: (certificate file, key file) to serve https."""
        assert mode in MODES
        self.mode = mode
        self._tls = None
        if tls:
            self._tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self._tls.load_cert_chain(*tls)
        self.documents = []  # (path, document)
        self.requests = 0     # requests read whole
        self.dropped = 0      # connections the client ended while being answered
        self._changed = threading.Condition()
        self._stop = threading.Event()
        self._socket = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._socket.bind(("127.0.0.1", 0))
        self._socket.listen(1)
        self.port = self._socket.getsockname()[1]
        self.endpoint = f"{'https' if tls else 'http'}://127.0.0.1:{self.port}"
        self._threads = []
        if mode != "never_accepts":
            self._spawn(self._accept_loop)

    def _spawn(self, target, *args):
        thread = threading.Thread(target=target, args=args, daemon=True)
        thread.start()
        self._threads.append(thread)

    def close(self):
        self._stop.set()
        self._socket.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def wait_for(self, predicate, timeout):
        """Waits until predicate(self) holds; False when it did not within timeout."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while not predicate(self):
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._changed.wait(left)
            return True

    def documents_of(self, path):
        with self._changed:
            return [doc for p, doc in self.documents if p == path]

    def _note(self, change):
        with self._changed:
            change()
            self._changed.notify_all()

    def _accept_loop(self):
        while not self._stop.is_set():
            try:
                conn, _ = self._socket.accept()
            except OSError:
                return
            self._spawn(self._serve, conn)

    @staticmethod
    def _read_request(conn):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(65536)
            if not chunk:
                return None
            data += chunk
        head, body = data.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        headers = {k.strip().lower(): v.strip() for k, v in (line.split(":", 1) for line in lines[1:])}
        length = int(headers["content-length"])
        while len(body) < length:
            chunk = conn.recv(65536)
            if not chunk:
                return None
            body += chunk
        return lines[0].split(" ")[1], headers, body

    def _serve(self, conn):
        if self._tls:
            try:
                conn = self._tls.wrap_socket(conn, server_side=True)
            except (OSError, ssl.SSLError):
                conn.close()
                return
        with conn:
            request = self._read_request(conn)
            if request is None:
                return
            path, headers, body = request

            def taken():
                self.requests += 1
                if self.mode == "ok" and headers.get("content-type") == "application/json":
                    self.documents.append((path, json.loads(body)))
            self._note(taken)
            try:
                if self.mode == "ok":
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                 b"Content-Length: 2\r\nConnection: close\r\n\r\n{}")
                elif self.mode == "unavailable":
                    conn.sendall(b"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 10\r\n\r\noverloaded")
                elif self.mode == "trickle":
                    for byte in b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}":
                        if self._stop.wait(0.5):
                            return
                        conn.sendall(bytes([byte]))
                elif self.mode == "endless":
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n")
                    while not self._stop.is_set():
                        conn.sendall(b"[" * 65536)
            except OSError:
                def dropped():
                    self.dropped += 1
                self._note(dropped)
