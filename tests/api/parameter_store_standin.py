#!/usr/bin/env python3
"""A local HTTPS stand-in for the parameter store's GetParametersByPath action.

Every request's AWS Signature Version 4 is recomputed with botocore (an independent
implementation) from the method, URL, signed headers and body received, using the
test's known key, and compared with the Authorization header. A request that does
not verify gets 400 and an AWS-style error. Good requests are answered in pages of
--page-size parameters with a NextToken; SecureString values come back in the clear
only when WithDecryption is true.

Only what Debian's python3-botocore 1.29 offers is used.

Usage: parameter_store_standin.py --cert C --key K --params P.json --log L.jsonl
           --access-key A --secret-key S --region R [--session-token T] [--page-size N]
Prints "PORT <n>" on standard output once it listens on 127.0.0.1.
"""
import argparse
import datetime
import hashlib
import hmac
import http.server
import json
import ssl
import sys
import threading

from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

SIGV4_TIMESTAMP = "%Y%m%dT%H%M%SZ"


def parse_authorization(value):
    """'AWS4-HMAC-SHA256 Credential=a/b/c/d/e, SignedHeaders=x;y, Signature=z' -> dict."""
    alg, _, rest = value.partition(" ")
    fields = {"Algorithm": alg}
    for part in rest.split(","):
        k, _, v = part.strip().partition("=")
        fields[k] = v
    return fields


class Store:
    def __init__(self, args):
        self.args = args
        with open(args.params) as f:
            # [{"Name": ..., "Value": ..., "Type": "String"|"SecureString"}, ...]
            self.params = json.load(f)
        self.log_lock = threading.Lock()

    def record(self, entry):
        with self.log_lock, open(self.args.log, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def verify(self, method, path, headers, body):
        """Returns None when the signature verifies, else the reason."""
        auth = headers.get("authorization")
        if not auth:
            return "MissingAuthenticationTokenException", "Request is missing Authentication Token"
        f = parse_authorization(auth)
        if f.get("Algorithm") != "AWS4-HMAC-SHA256":
            return "IncompleteSignatureException", "unsupported algorithm"
        cred = f.get("Credential", "").split("/")
        if len(cred) != 5:
            return "IncompleteSignatureException", "malformed Credential"
        key_id, date, region, service, term = cred
        if key_id != self.args.access_key:
            return "UnrecognizedClientException", "The security token included in the request is invalid."
        amz_date = headers.get("x-amz-date", "")
        if not amz_date.startswith(date) or region != self.args.region or service != "ssm" or term != "aws4_request":
            return "InvalidSignatureException", "Credential scope does not match the request"
        try:
            when = datetime.datetime.strptime(amz_date, SIGV4_TIMESTAMP)
        except ValueError:
            return "IncompleteSignatureException", "bad X-Amz-Date"
        if abs((datetime.datetime.utcnow() - when).total_seconds()) > 900:
            return "InvalidSignatureException", "Signature expired"
        signed = f.get("SignedHeaders", "").split(";")
        for must in ("host", "x-amz-date", "x-amz-target", "content-type"):
            if must not in signed:
                return "InvalidSignatureException", "header %s is not signed" % must
        if self.args.session_token:
            if headers.get("x-amz-security-token") != self.args.session_token:
                return "UnrecognizedClientException", "The security token included in the request is invalid."

        claimed = headers.get("x-amz-content-sha256")
        if claimed is not None and claimed != hashlib.sha256(body).hexdigest():
            return "InvalidSignatureException", "X-Amz-Content-SHA256 does not match the body"

        # Rebuild the request from exactly the headers the client said it signed and
        # let botocore compute the signature with the known secret.
        url = "https://%s%s" % (headers["host"], path)
        req = AWSRequest(method=method, url=url, data=body,
                         headers={h: headers[h] for h in signed if h in headers})
        creds = Credentials(self.args.access_key, self.args.secret_key, self.args.session_token or None)
        signer = SigV4Auth(creds, "ssm", self.args.region)
        req.context["timestamp"] = amz_date
        canonical = signer.canonical_request(req)
        string_to_sign = signer.string_to_sign(req, canonical)
        expected = signer.signature(string_to_sign, req)
        if not hmac.compare_digest(expected, f.get("Signature", "")):
            return ("InvalidSignatureException",
                    "The request signature we calculated does not match the signature you provided. "
                    "Check your AWS Secret Access Key and signing method.")
        return None

    def page(self, request):
        path = request.get("Path")
        if not isinstance(path, str) or not path.startswith("/"):
            return 400, {"__type": "ValidationException", "message": "bad Path"}
        recursive = bool(request.get("Recursive", False))
        decrypt = bool(request.get("WithDecryption", False))
        matching = []
        for p in self.params:
            name = p["Name"]
            if not name.startswith(path):
                continue
            if not recursive and "/" in name[len(path):]:
                continue
            value = p["Value"]
            if p.get("Type") == "SecureString" and not decrypt:
                value = "AQICAHencrypted=="
            matching.append({"Name": name, "Type": p.get("Type", "String"), "Value": value, "Version": 1})
        start = 0
        token = request.get("NextToken")
        if token is not None:
            if not (isinstance(token, str) and token.startswith("page-")):
                return 400, {"__type": "InvalidNextToken", "message": "The token is not valid."}
            start = int(token[5:])
        size = self.args.page_size
        answer = {"Parameters": matching[start:start + size]}
        if start + size < len(matching):
            answer["NextToken"] = "page-%d" % (start + size)
        return 200, answer


def make_handler(store):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *args):
            pass

        def answer(self, status, obj):
            data = json.dumps(obj).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/x-amz-json-1.1")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_POST(self):
            n = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(n)
            headers = {k.lower(): v for k, v in self.headers.items()}
            entry = {"method": "POST", "path": self.path, "headers": headers,
                     "body": body.decode("utf-8", "replace")}
            fault = store.verify("POST", self.path, headers, body)
            if fault is None and headers.get("x-amz-target") != "AmazonSSM.GetParametersByPath":
                fault = ("UnknownOperationException", "unknown target")
            if fault is not None:
                entry["verdict"] = fault[0]
                store.record(entry)
                self.answer(400, {"__type": fault[0], "message": fault[1]})
                return
            entry["verdict"] = "ok"
            store.record(entry)
            try:
                request = json.loads(body)
            except ValueError:
                self.answer(400, {"__type": "SerializationException", "message": "bad JSON"})
                return
            status, obj = store.page(request)
            self.answer(status, obj)

    return Handler


def main():
    ap = argparse.ArgumentParser()
    for a in ("cert", "key", "params", "log", "access-key", "secret-key", "region"):
        ap.add_argument("--" + a, required=True)
    ap.add_argument("--session-token", default="")
    ap.add_argument("--page-size", type=int, default=2)
    args = ap.parse_args()
    store = Store(args)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), make_handler(store))
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
