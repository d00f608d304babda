"""Clients that post token reviews to a running service over real TLS, for
the concurrency test and the soak run: HTTP/1.1 (one connection kept alive
for many reviews, or a new connection per review) and HTTP/2 (many streams
at once on one connection, python h2), plus a few hostile clients.

Every function raises on a transport or protocol failure; answers are
returned as (status, body bytes) for the caller to judge."""

import http.client
import socket
import ssl
import time

import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.exceptions


def tls_context(alpn):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols([alpn])
    return ctx


def connect(port, alpn, timeout=60, server_name="localhost"):
    raw = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        tls = tls_context(alpn).wrap_socket(raw, server_hostname=server_name)
    except BaseException:
        raw.close()
        raise
    if tls.selected_alpn_protocol() != alpn:
        tls.close()
        raise RuntimeError(f"ALPN gave {tls.selected_alpn_protocol()!r}, not {alpn!r}")
    return tls


class H1Client:
    """HTTP/1.1 reviews on one kept-alive connection (or a new one per review)."""

    def __init__(self, port, path="/authenticate", keep_alive=True, timeout=60):
        self.port, self.path, self.keep_alive, self.timeout = port, path, keep_alive, timeout
        self.conn = None

    def _connection(self):
        if self.conn is None:
            self.conn = http.client.HTTPSConnection("localhost", self.port, timeout=self.timeout,
                                                    context=tls_context("http/1.1"))
            self.conn.sock = connect(self.port, "http/1.1", self.timeout)
        return self.conn

    def post(self, body):
        conn = self._connection()
        try:
            conn.request("POST", self.path, body=body, headers={"Content-Type": "application/json"})
            resp = conn.getresponse()
            data = resp.read()
        except BaseException:
            self.close()
            raise
        if not self.keep_alive or resp.will_close:
            self.close()
        return resp.status, data

    def close(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None


class H2Client:
    """HTTP/2 reviews, many streams at once on one connection."""

    def __init__(self, port, path="/authenticate", timeout=60):
        self.port, self.path, self.timeout = port, path, timeout
        self.sock = connect(port, "h2", timeout)
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        self.conn.initiate_connection()
        self.sock.sendall(self.conn.data_to_send())

    def _pump(self, streams):
        data = self.sock.recv(65536)
        if not data:
            raise ConnectionError("server closed the HTTP/2 connection")
        for ev in self.conn.receive_data(data):
            if isinstance(ev, h2.events.ResponseReceived) and ev.stream_id in streams:
                streams[ev.stream_id][0] = int(dict(ev.headers)[b":status"])
            elif isinstance(ev, h2.events.DataReceived):
                if ev.stream_id in streams:
                    streams[ev.stream_id][1] += ev.data
                self.conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
            elif isinstance(ev, h2.events.StreamEnded) and ev.stream_id in streams:
                streams[ev.stream_id][2] = True
            elif isinstance(ev, h2.events.StreamReset) and ev.stream_id in streams:
                raise ConnectionError(f"stream {ev.stream_id} reset: error code {ev.error_code}")
            elif isinstance(ev, h2.events.ConnectionTerminated):
                raise ConnectionError(f"GOAWAY: error code {ev.error_code}")
        out = self.conn.data_to_send()
        if out:
            self.sock.sendall(out)

    def _send_pending(self, unsent):
        """Sends what the flow-control windows allow of the bodies not yet
        sent; a body's last piece ends its stream."""
        for sid in list(unsent):
            data = unsent[sid]
            while data:
                room = min(self.conn.local_flow_control_window(sid), self.conn.max_outbound_frame_size)
                if room <= 0:
                    break
                piece, data = data[:room], data[room:]
                self.conn.send_data(sid, piece, end_stream=not data)
            if data:
                unsent[sid] = data
            else:
                del unsent[sid]

    def post_many(self, bodies):
        """Posts every body on its own stream, all at once (as many as the
        server's stream limit lets), and returns [(status, body)] in order."""
        results = [None] * len(bodies)
        streams, unsent = {}, {}
        pending = list(enumerate(bodies))
        while pending or streams:
            limit = self.conn.remote_settings.max_concurrent_streams
            while pending and len(streams) < min(limit, 100):
                index, body = pending.pop(0)
                sid = self.conn.get_next_available_stream_id()
                self.conn.send_headers(sid, [(":method", "POST"), (":path", self.path), (":scheme", "https"),
                                             (":authority", f"localhost:{self.port}"),
                                             ("content-type", "application/json"),
                                             ("content-length", str(len(body)))], end_stream=not body)
                if body:
                    unsent[sid] = body
                streams[sid] = [None, b"", False, index]
            self._send_pending(unsent)
            self.sock.sendall(self.conn.data_to_send())
            self._pump(streams)
            for sid in [s for s, v in streams.items() if v[2]]:
                status, data, _, index = streams.pop(sid)
                results[index] = (status, data)
        return results

    def close(self):
        try:
            self.conn.close_connection()
            self.sock.sendall(self.conn.data_to_send())
        except (OSError, h2.exceptions.ProtocolError):
            pass
        self.sock.close()


# Hostile clients. Each one misbehaves once and returns when the server has
# dealt with it (closed, answered or reset); none of them may disturb others.

def slow_headers(port, pause=0.5, pieces=8):
    """Sends an HTTP/1.1 request head a few bytes at a time."""
    with connect(port, "http/1.1") as s:
        head = b"POST /authenticate HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\n\r\n{}"
        step = max(1, len(head) // pieces)
        try:
            for i in range(0, len(head), step):
                s.sendall(head[i:i + step])
                time.sleep(pause)
            s.recv(65536)
        except OSError:
            pass  # the server may give up on a slow head; that is its right


def idle_connection(port, seconds=3.0):
    """Completes the handshake, then says nothing."""
    with connect(port, "h2") as s:
        s.settimeout(seconds)
        try:
            s.recv(65536)
            time.sleep(seconds)
        except OSError:
            pass


def rapid_resets(port, body, count=200):
    """Opens streams and cancels each at once (RST_STREAM CANCEL)."""
    c = H2Client(port)
    try:
        for _ in range(count):
            sid = c.conn.get_next_available_stream_id()
            c.conn.send_headers(sid, [(":method", "POST"), (":path", c.path), (":scheme", "https"),
                                      (":authority", f"localhost:{port}"), ("content-length", str(len(body)))])
            c.conn.send_data(sid, body, end_stream=True)
            c.conn.reset_stream(sid, h2.errors.ErrorCodes.CANCEL)
        c.sock.sendall(c.conn.data_to_send())
        c.sock.settimeout(2)
        try:
            while c.sock.recv(65536):
                pass
        except OSError:
            pass
    finally:
        c.sock.close()


class GracefulH2Client:
    """HTTP/2 reviews that follow a server's graceful GOAWAY as a careful
    client does: streams up to the GOAWAY's last stream id are still read to
    their end; later ones, never processed, go again on a new connection; no
    stream opens on a connection after its GOAWAY. Frames are handled here
    (with hpack for headers), because the common library drops a connection's
    streams once it reads GOAWAY. `goaways` records (last stream id, error
    code) as they arrive."""

    PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"

    def __init__(self, port, path="/authenticate", timeout=60):
        import hpack
        self.port, self.path, self.timeout = port, path, timeout
        self.encoder, self.decoder = hpack.Encoder(), hpack.Decoder()
        self.sock = connect(port, "h2", timeout)
        self.buf = b""
        self.next_id = 1
        self.goaways = []
        self.closed = False
        self.sock.sendall(self.PREFACE + self._frame(0x4, 0, 0, b""))

    @staticmethod
    def _frame(kind, flags, stream_id, payload):
        return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + stream_id.to_bytes(4, "big") + payload

    def send(self, body):
        """Opens a stream with one review; returns its id."""
        sid = self.next_id
        self.next_id += 2
        headers = self.encoder.encode([(":method", "POST"), (":path", self.path), (":scheme", "https"),
                                       (":authority", f"localhost:{self.port}"),
                                       ("content-type", "application/json"), ("content-length", str(len(body)))])
        self.sock.sendall(self._frame(0x1, 0x4, sid, headers) + self._frame(0x0, 0x1, sid, body))
        return sid

    def read(self, streams):
        """Reads frames until every stream of `streams` (id -> [status, body,
        ended]) has ended, the server closed, or a GOAWAY left them unserved.
        Raises on a reset stream or a GOAWAY with an error."""
        while not all(v[2] for s, v in streams.items() if not self._refused(s)):
            if self.closed:
                return
            self._read_frame(streams)

    def read_until_closed(self):
        while not self.closed:
            self._read_frame({})

    def _refused(self, sid):
        return bool(self.goaways) and sid > self.goaways[-1][0]

    def unserved(self, streams):
        """Streams the server will not process: above the last GOAWAY's id."""
        return [s for s, v in streams.items() if not v[2] and self._refused(s)]

    def _recv(self, n):
        while len(self.buf) < n:
            try:
                data = self.sock.recv(65536)
            except ssl.SSLEOFError:  # closed without close_notify
                data = b""
            if not data:
                self.closed = True
                raise EOFError
            self.buf += data
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def _read_frame(self, streams):
        try:
            head = self._recv(9)
            length = int.from_bytes(head[:3], "big")
            kind, flags, sid = head[3], head[4], int.from_bytes(head[5:9], "big") & 0x7FFFFFFF
            payload = self._recv(length)
        except EOFError:
            return
        if kind == 0x1:  # HEADERS (the answers here need no CONTINUATION)
            block = payload
            if flags & 0x8:
                block = block[1:len(block) - block[0]]
            if flags & 0x20:
                block = block[5:]
            fields = dict(self.decoder.decode(block))
            if sid in streams and ":status" in fields:
                streams[sid][0] = int(fields[":status"])
            if flags & 0x1 and sid in streams:
                streams[sid][2] = True
        elif kind == 0x0:  # DATA: keep the windows open
            if flags & 0x8:
                payload = payload[1:len(payload) - payload[0]]
            if sid in streams:
                streams[sid][1] += payload
            if length:
                inc = length.to_bytes(4, "big")
                self._send_control(self._frame(0x8, 0, 0, inc) + self._frame(0x8, 0, sid, inc))
            if flags & 0x1 and sid in streams:
                streams[sid][2] = True
        elif kind == 0x3 and sid in streams:  # RST_STREAM
            raise ConnectionError(f"stream {sid} reset: error code {int.from_bytes(payload[:4], 'big')}")
        elif kind == 0x4 and not flags & 0x1:  # SETTINGS
            self._send_control(self._frame(0x4, 0x1, 0, b""))
        elif kind == 0x6 and not flags & 0x1:  # PING
            self._send_control(self._frame(0x6, 0x1, 0, payload))
        elif kind == 0x7:  # GOAWAY
            last, code = int.from_bytes(payload[:4], "big") & 0x7FFFFFFF, int.from_bytes(payload[4:8], "big")
            self.goaways.append((last, code))
            if code != 0:
                raise ConnectionError(f"GOAWAY: error code {code}")

    def _send_control(self, frame):
        """A frame that answers the server: once the server has closed its
        side there is nobody to tell, and what it already sent is still
        read."""
        try:
            self.sock.sendall(frame)
        except OSError:
            pass

    def post_many(self, bodies):
        """Posts every body on its own stream of this connection and reads
        the answers; returns ({index: (status, body)} answered, [indexes] the
        server did not process)."""
        streams, index_of = {}, {}
        for i, body in enumerate(bodies):
            sid = self.send(body)
            streams[sid] = [None, b"", False]
            index_of[sid] = i
        self.read(streams)
        answered = {index_of[s]: (v[0], bytes(v[1])) for s, v in streams.items() if v[2]}
        lost = [index_of[s] for s, v in streams.items() if not v[2] and not self._refused(s)]
        if lost:
            raise ConnectionError(f"streams {sorted(lost)} neither answered nor refused by GOAWAY")
        return answered, [index_of[s] for s in self.unserved(streams)]

    def close(self):
        self.sock.close()
