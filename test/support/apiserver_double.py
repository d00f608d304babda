#!/usr/bin/python3
"""A Kubernetes API server double for the WebhookAuthenticator resource of
authentication.tuskeno.dev/v1alpha1, served over HTTPS on 127.0.0.1.

    apiserver_double.py --dir DIR [--token TOKEN ...]

On start it generates its own CA and a serving certificate for 127.0.0.1
(openssl CLI) in DIR, listens on a free port and then writes DIR/port. DIR/ca.crt
is the CA to trust. It answers as the real server does: bearer-token check
(401), media type check (415), 404 NotFound, 409 AlreadyExists and Conflict,
422 for an update without metadata.resourceVersion, a new resourceVersion on
every write, and 403 Forbidden for the verbs the test forbids.

Control endpoints (no token needed) under /_control/:
    GET    /_control/requests          the recorded API requests, oldest first:
                                       [{"method", "path", "headers": {lower-case name: value}, "body"}]
    DELETE /_control/requests          forgets them
    PUT    /_control/objects/NAME      stores the body as the resource (assigns a resourceVersion
                                       unless "keepResourceVersion" is in the query)
    GET    /_control/objects/NAME      the stored resource, or 404
    PUT    /_control/config            {"tokens": [...], "forbidden": ["get", "create", "update"],
                                        "createOnGetMiss": {NAME: object},   # another writer wins a create race
                                        "writeAfterGet": [NAME],             # another writer updates after a GET
                                                                             # (once per occurrence of NAME)
                                        "hang": true}                        # API requests are read, recorded
                                                                             # and never answered
"""

import argparse
import copy
import json
import os
import re
import socket
import ssl
import subprocess
import sys
import threading
import uuid
from datetime import datetime, timezone
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit, unquote

GROUP = "authentication.tuskeno.dev"
VERSION = "v1alpha1"
PLURAL = "webhookauthenticators"
KIND = "WebhookAuthenticator"
COLLECTION = f"/apis/{GROUP}/{VERSION}/{PLURAL}"
QUALIFIED = f"{PLURAL}.{GROUP}"
USER = "system:serviceaccount:zorvik-selvane:zorvik-selvane"


class State:
    def __init__(self, tokens):
        self.lock = threading.Lock()
        self.objects = {}
        self.requests = []
        self.rv = 1000
        self.config = {"tokens": list(tokens), "forbidden": [], "createOnGetMiss": {}, "writeAfterGet": [],
                       "hang": False}

    def next_rv(self):
        self.rv += 1
        return str(self.rv)


def status(code, reason, message, name=None):
    body = {"kind": "Status", "apiVersion": "v1", "metadata": {}, "status": "Failure", "message": message,
            "reason": reason, "code": code}
    if name is not None:
        body["details"] = {"name": name, "group": GROUP, "kind": PLURAL}
    elif reason not in ("Unauthorized", "UnsupportedMediaType", "BadRequest"):
        body["details"] = {"group": GROUP, "kind": PLURAL}
    return code, body


def now():
    return datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "apiserver-double"

    def log_message(self, fmt, *args):  # keep the test output quiet
        pass

    def _read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def _send(self, code, obj):
        data = json.dumps(obj).encode()
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self._dispatch("GET")

    def do_POST(self):
        self._dispatch("POST")

    def do_PUT(self):
        self._dispatch("PUT")

    def do_DELETE(self):
        self._dispatch("DELETE")

    def do_PATCH(self):
        self._dispatch("PATCH")

    def _dispatch(self, method):
        body = self._read_body()
        url = urlsplit(self.path)
        if url.path.startswith("/_control/"):
            code, obj = self._control(method, url, body)
        else:
            with self.server.state.lock:
                self.server.state.requests.append({
                    "method": method, "path": self.path,
                    "headers": {k.lower(): v for k, v in self.headers.items()},
                    "body": body.decode("utf-8", "replace")})
                hang = self.server.state.config.get("hang")
            if hang:
                # Accepted, read, and never answered: the client must give up on its own.
                threading.Event().wait()
            code, obj = self._api(method, url, body)
        self._send(code, obj)

    def _control(self, method, url, body):
        st = self.server.state
        with st.lock:
            if url.path == "/_control/requests":
                if method == "DELETE":
                    st.requests.clear()
                return 200, copy.deepcopy(st.requests)
            if url.path == "/_control/config" and method == "PUT":
                st.config.update(json.loads(body))
                return 200, st.config
            m = re.fullmatch(r"/_control/objects/([^/]+)", url.path)
            if m:
                name = unquote(m.group(1))
                if method == "PUT":
                    obj = json.loads(body)
                    # Stored objects always carry their type, as in a real server.
                    obj.setdefault("kind", KIND)
                    obj.setdefault("apiVersion", f"{GROUP}/{VERSION}")
                    meta = obj.setdefault("metadata", {})
                    meta["name"] = name
                    if "keepResourceVersion" not in (url.query or ""):
                        meta["resourceVersion"] = st.next_rv()
                    st.objects[name] = obj
                    return 200, obj
                if name in st.objects:
                    return 200, st.objects[name]
                return 404, {}
        return 404, {"error": "unknown control path"}

    def _api(self, method, url, body):
        st = self.server.state
        auth = self.headers.get("Authorization", "")
        with st.lock:
            tokens = list(st.config["tokens"])
            forbidden = list(st.config["forbidden"])
        if not auth.startswith("Bearer ") or auth[len("Bearer "):] not in tokens:
            return status(401, "Unauthorized", "Unauthorized")
        if url.query:
            return status(400, "BadRequest", f"unexpected query {url.query!r}")

        name = None
        if url.path == COLLECTION:
            verb = {"POST": "create", "GET": "list"}.get(method)
        elif url.path.startswith(COLLECTION + "/") and "/" not in url.path[len(COLLECTION) + 1:]:
            name = unquote(url.path[len(COLLECTION) + 1:])
            verb = {"GET": "get", "PUT": "update", "DELETE": "delete", "PATCH": "patch"}.get(method)
        else:
            return 404, {"kind": "Status", "apiVersion": "v1", "metadata": {}, "status": "Failure",
                         "message": "the server could not find the requested resource", "reason": "NotFound",
                         "details": {}, "code": 404}
        if verb is None:
            return status(405, "MethodNotAllowed", f"the server does not allow this method on the requested resource")
        if verb in forbidden:
            target = f'{QUALIFIED} "{name}"' if name else QUALIFIED
            return status(403, "Forbidden",
                          f'{target} is forbidden: User "{USER}" cannot {verb} resource "{PLURAL}" '
                          f'in API group "{GROUP}" at the cluster scope', name or "")

        obj = None
        if verb in ("create", "update"):
            ctype = (self.headers.get("Content-Type") or "").split(";")[0].strip().lower()
            if ctype != "application/json":
                return status(415, "UnsupportedMediaType",
                              "the body of the request was in an unknown format - accepted media types include: "
                              "application/json, application/yaml, application/vnd.kubernetes.protobuf")
            try:
                obj = json.loads(body)
                if not isinstance(obj, dict):
                    raise ValueError("not an object")
            except ValueError as e:
                return status(400, "BadRequest", f"error decoding body: {e}")
            if obj.get("kind") != KIND:
                return status(400, "BadRequest", f"Object 'Kind' is missing or wrong in '{body.decode()}'")
            if obj.get("apiVersion") != f"{GROUP}/{VERSION}":
                return status(400, "BadRequest", f"apiVersion {obj.get('apiVersion')!r} does not match")

        with st.lock:
            if verb == "get":
                if name not in st.objects:
                    race = st.config["createOnGetMiss"].pop(name, None)
                    if race is not None:
                        race = copy.deepcopy(race)
                        race.setdefault("kind", KIND)
                        race.setdefault("apiVersion", f"{GROUP}/{VERSION}")
                        race.setdefault("metadata", {}).update(
                            {"name": name, "resourceVersion": st.next_rv(), "uid": str(uuid.uuid4())})
                        st.objects[name] = race
                    return status(404, "NotFound", f'{QUALIFIED} "{name}" not found', name)
                answer = copy.deepcopy(st.objects[name])
                if name in st.config["writeAfterGet"]:
                    st.config["writeAfterGet"].remove(name)
                    st.objects[name]["metadata"]["resourceVersion"] = st.next_rv()
                return 200, answer
            if verb == "create":
                meta = obj.setdefault("metadata", {})
                name = meta.get("name", "")
                if not name:
                    return status(422, "Invalid", f'{KIND}.{GROUP} "" is invalid: metadata.name: Required value: '
                                  'name or generateName is required', "")
                if name in st.objects:
                    return status(409, "AlreadyExists", f'{QUALIFIED} "{name}" already exists', name)
                if meta.get("resourceVersion"):
                    return status(500, "InternalError", "resourceVersion should not be set on objects to be created")
                meta.update({"resourceVersion": st.next_rv(), "uid": str(uuid.uuid4()), "generation": 1,
                             "creationTimestamp": now()})
                st.objects[name] = obj
                return 201, obj
            if verb == "update":
                meta = obj.get("metadata") or {}
                if meta.get("name") != name:
                    return status(400, "BadRequest",
                                  f"the name of the object ({meta.get('name')}) does not match the name on the URL ({name})")
                if name not in st.objects:
                    return status(404, "NotFound", f'{QUALIFIED} "{name}" not found', name)
                if not meta.get("resourceVersion"):
                    return status(422, "Invalid", f'{KIND}.{GROUP} "{name}" is invalid: metadata.resourceVersion: '
                                  'Invalid value: 0x0: must be specified for an update', name)
                stored = st.objects[name]
                if meta["resourceVersion"] != stored["metadata"]["resourceVersion"]:
                    return status(409, "Conflict",
                                  f'Operation cannot be fulfilled on {QUALIFIED} "{name}": the object has been '
                                  'modified; please apply your changes to the latest version and try again', name)
                for k in ("uid", "creationTimestamp"):
                    if k in stored["metadata"]:
                        meta[k] = stored["metadata"][k]
                if obj.get("spec") != stored.get("spec"):
                    meta["generation"] = stored["metadata"].get("generation", 1) + 1
                meta["resourceVersion"] = st.next_rv()
                st.objects[name] = obj
                return 200, obj
        return status(405, "MethodNotAllowed", "the server does not allow this method on the requested resource")


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, addr, context, state):
        super().__init__(addr, Handler)
        self.context = context
        self.state = state

    def finish_request(self, request, client_address):
        # The handshake runs on the connection's own thread so a stalled client blocks nobody.
        try:
            request.settimeout(30)
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        try:
            Handler(tls, client_address, self)
        finally:
            try:
                tls.close()
            except OSError:
                pass


def make_certificates(d):
    ca_crt, ca_key = os.path.join(d, "ca.crt"), os.path.join(d, "ca.key")
    crt, key, csr, ext = (os.path.join(d, n) for n in ("server.crt", "server.key", "server.csr", "server.ext"))

    def run(*cmd):
        subprocess.run(cmd, check=True, capture_output=True)

    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", ca_key, "-out", ca_crt, "-days", "2", "-subj", "/CN=apiserver-double CA",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost\n")
    run("openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", key, "-out", csr, "-subj", "/CN=kube-apiserver")
    run("openssl", "x509", "-req", "-in", csr, "-CA", ca_crt, "-CAkey", ca_key, "-CAcreateserial",
        "-out", crt, "-days", "2", "-extfile", ext)
    return crt, key


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--dir", required=True)
    p.add_argument("--token", action="append", default=[])
    p.add_argument("--ipv6", action="store_true", help="listen on ::1 instead of 127.0.0.1")
    a = p.parse_args()
    crt, key = make_certificates(a.dir)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(crt, key)
    if a.ipv6:
        Server.address_family = socket.AF_INET6
    server = Server(("::1" if a.ipv6 else "127.0.0.1", 0), ctx, State(a.token))
    port_file = os.path.join(a.dir, "port")
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(port_file + ".tmp", port_file)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
