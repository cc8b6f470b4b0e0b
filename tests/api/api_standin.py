#!/usr/bin/env python3
"""A stand-in for the service's HTTPS API, for tests (standard library only).

    api_standin.py --workdir DIR [--other-ca] [--server-name NAME] [--bind 127.0.0.1]

At start it makes, with openssl, a test CA (DIR/ca.pem) and a server certificate for
localhost, 127.0.0.1 and ::1 (with --server-name: for that name only) signed by it (with
--other-ca: signed by a second CA that tests do not trust), listens on a free port and writes the port to DIR/port.

Every request is appended to DIR/requests.jsonl as one JSON object, before it is
answered: method, path (without the query), query, headers (list of [name, value]),
client_ip, client_port, body (gunzipped when Content-Encoding is gzip, as text, undecodable bytes
replaced), body_hex (the same bytes in hex), raw_length (bytes on the wire) and, when
a signature rule applies, sigv4 ("ok" or the reason it failed).

How to answer is read from DIR/rules.json on every request (missing: 200 with "{}"):

    {"rules": [{"method": "GET", "path": "/v2/x", "path_prefix": "/v2/",
                "status": 500, "body": "text", "body_hex": "ff00", "headers": {"Location": "/y"},
                "delay": 2.5, "short_by": 10, "times": 1,
                "sigv4": {"access_key": "...", "secret": "...", "region": "us-east-1",
                          "service": "ssm"}}],
     "default": {"status": 200, "body": "{}"}}

The first rule whose method and path (or path prefix) match answers; "times" limits how
often a rule answers (counted while the file is unchanged); "body_hex" gives the body as
bytes in hex (for bodies that are not UTF-8). "delay" waits before the
answer, "short_by" announces a Content-Length larger than the body and closes the
connection early. "sigv4" checks the request's AWS Signature Version 4 with botocore
and answers 403 with an AWS-style error when it does not match (the rule's own status
and body otherwise).
"""
import argparse
import datetime
import gzip
import hmac
import http.server
import json
import os
import socketserver
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse

LOCK = threading.Lock()
RULE_STATE = {"mtime": None, "used": {}}


def make_certs(workdir, other_ca, server_name):
    def run(*args):
        subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def ca(name):
        key, pem = os.path.join(workdir, name + ".key"), os.path.join(workdir, name + ".pem")
        run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", key, "-out", pem, "-days", "2", "-subj", "/CN=ks test " + name)
        return key, pem

    ca_key, ca_pem = ca("ca")
    signer_key, signer_pem = (ca("other-ca") if other_ca else (ca_key, ca_pem))
    key = os.path.join(workdir, "server.key")
    csr = os.path.join(workdir, "server.csr")
    crt = os.path.join(workdir, "server.pem")
    ext = os.path.join(workdir, "server.ext")
    with open(ext, "w") as f:
        san = "DNS:" + server_name if server_name else "DNS:localhost,IP:127.0.0.1,IP:::1"
        f.write("subjectAltName=%s\nbasicConstraints=CA:FALSE\n" % san)
    run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key,
        "-out", csr, "-subj", "/CN=localhost")
    run("openssl", "x509", "-req", "-in", csr, "-CA", signer_pem, "-CAkey", signer_key, "-CAcreateserial",
        "-out", crt, "-days", "2", "-extfile", ext)
    return crt, key


def load_rules(workdir):
    path = os.path.join(workdir, "rules.json")
    try:
        mtime = os.stat(path).st_mtime_ns
        with open(path) as f:
            rules = json.load(f)
    except (OSError, ValueError):
        mtime, rules = None, {}
    if mtime != RULE_STATE["mtime"]:
        RULE_STATE["mtime"] = mtime
        RULE_STATE["used"] = {}
    return rules


def pick_rule(rules, method, path):
    for i, rule in enumerate(rules.get("rules", [])):
        if rule.get("method") and rule["method"] != method:
            continue
        if "path" in rule and rule["path"] != path:
            continue
        if "path_prefix" in rule and not path.startswith(rule["path_prefix"]):
            continue
        used = RULE_STATE["used"].get(i, 0)
        if "times" in rule and used >= rule["times"]:
            continue
        RULE_STATE["used"][i] = used + 1
        return rule
    return rules.get("default", {"status": 200, "body": "{}"})


def check_sigv4(rule, method, url, headers, body):
    """Recomputes the signature with botocore from the headers the request says it
    signed and compares it with the one it carries."""
    from botocore.auth import SigV4Auth
    from botocore.awsrequest import AWSRequest
    from botocore.credentials import Credentials

    auth = dict(headers).get("authorization", "")
    if not auth.startswith("AWS4-HMAC-SHA256 "):
        return "no AWS4-HMAC-SHA256 authorization"
    fields = {}
    for part in auth[len("AWS4-HMAC-SHA256 "):].split(","):
        k, _, v = part.strip().partition("=")
        fields[k] = v
    try:
        key_id, date, region, service, _ = fields["Credential"].split("/")
    except (KeyError, ValueError):
        return "malformed credential"
    if key_id != rule["access_key"]:
        return "unknown access key " + key_id
    if region != rule.get("region", region) or service != rule.get("service", service):
        return "wrong scope %s/%s" % (region, service)
    signed = fields.get("SignedHeaders", "").split(";")
    lower = {}
    for k, v in headers:
        lower.setdefault(k.lower(), v)
    req = AWSRequest(method=method, url=url, data=body,
                     headers={h: lower[h] for h in signed if h in lower})
    amz_date = lower.get("x-amz-date", "")
    req.context["timestamp"] = amz_date
    creds = Credentials(rule["access_key"], rule["secret"], rule.get("token"))
    signer = SigV4Auth(creds, service, region)
    canonical = signer.canonical_request(req)
    expected = signer.signature(signer.string_to_sign(req, canonical), req)
    if not hmac.compare_digest(expected, fields.get("Signature", "")):
        return "signature mismatch"
    if rule.get("token") and lower.get("x-amz-security-token") != rule["token"]:
        return "missing or wrong security token"
    return "ok"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    workdir = "."
    port = 0

    def log_message(self, fmt, *args):
        pass

    def handle_any(self):
        parsed = urllib.parse.urlsplit(self.path)
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length > 0 else b""
        body = raw
        if (self.headers.get("Content-Encoding") or "").lower() == "gzip" and raw:
            try:
                body = gzip.decompress(raw)
            except OSError:
                body = b"<<invalid gzip>>"
        headers = [[k, v] for k, v in self.headers.items()]
        with LOCK:
            rules = load_rules(self.workdir)
            rule = pick_rule(rules, self.command, parsed.path)
        record = {
            "method": self.command,
            "path": parsed.path,
            "query": parsed.query,
            "headers": headers,
            "client_ip": self.client_address[0],
            "client_port": self.client_address[1],
            "body": body.decode("utf-8", "replace"),
            "body_hex": body.hex(),
            "raw_length": len(raw),
        }
        status = rule.get("status", 200)
        if "sigv4" in rule:
            url = "https://%s%s" % (self.headers.get("Host", "localhost"), self.path)
            verdict = check_sigv4(rule["sigv4"], self.command, url, [(k.lower(), v) for k, v in headers], raw)
            record["sigv4"] = verdict
            if verdict != "ok":
                status = 403
                rule = {"body": json.dumps({"__type": "InvalidSignatureException", "message": verdict})}
        with LOCK:
            with open(os.path.join(self.workdir, "requests.jsonl"), "a") as f:
                f.write(json.dumps(record) + "\n")
        if rule.get("delay"):
            time.sleep(float(rule["delay"]))
        out = bytes.fromhex(rule["body_hex"]) if "body_hex" in rule else rule.get("body", "").encode("utf-8")
        try:
            self.send_response(status)
            for k, v in rule.get("headers", {}).items():
                self.send_header(k, v)
            if self.command != "HEAD" or out:
                self.send_header("Content-Length", str(len(out) + int(rule.get("short_by", 0))))
            if rule.get("short_by"):
                self.send_header("Connection", "close")
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(out)
            if rule.get("short_by"):
                self.close_connection = True
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    do_GET = do_POST = do_PUT = do_HEAD = do_DELETE = handle_any


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--workdir", required=True)
    ap.add_argument("--other-ca", action="store_true")
    ap.add_argument("--bind", default="127.0.0.1")
    ap.add_argument("--server-name", default="", help="the only name in the server certificate")
    args = ap.parse_args()
    os.makedirs(args.workdir, exist_ok=True)
    crt, key = make_certs(args.workdir, args.other_ca, args.server_name)
    Handler.workdir = args.workdir
    server = Server((args.bind, 0), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(crt, key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    port = server.server_address[1]
    tmp = os.path.join(args.workdir, "port.tmp")
    with open(tmp, "w") as f:
        f.write(str(port))
    os.rename(tmp, os.path.join(args.workdir, "port"))
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
