#!/usr/bin/env python3
"""A small S3-speaking server for the storage tests, on 127.0.0.1 only.

It verifies every request's SigV4 signature (recomputed from the raw request), stores
objects in memory, and speaks GetObject, PutObject, DeleteObject, HeadObject and
ListObjectsV2 with paging. Failures are provoked by key names:
  keys containing "deny-all"    -> 403 AccessDenied for every method
  keys containing "deny-delete" -> 403 AccessDenied for DELETE
  listings whose prefix contains "badxml" -> a 200 reply that is not XML
Unsigned helper routes under /__control/ let tests seed and inspect the store, and
/creds serves container credentials.
"""
import argparse
import hashlib
import hmac
import json
import re
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from xml.sax.saxutils import escape

AUTH_RE = re.compile(
    r"^AWS4-HMAC-SHA256 Credential=([^/]+)/(\d{8})/([^/]+)/s3/aws4_request, "
    r"SignedHeaders=([a-z0-9;-]+), Signature=([0-9a-f]{64})$")


def strict_quote(s):
    return urllib.parse.quote(s, safe="-_.~")


def canonical_query(raw):
    if not raw:
        return ""
    pairs = []
    for part in raw.split("&"):
        name, _, value = part.partition("=")
        pairs.append((strict_quote(urllib.parse.unquote(name)), strict_quote(urllib.parse.unquote(value))))
    pairs.sort()
    return "&".join(f"{n}={v}" for n, v in pairs)


def hmac256(key, msg):
    return hmac.new(key, msg.encode(), hashlib.sha256).digest()


class State:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.buckets = {b: {} for b in args.bucket}
        self.stats = {}


def error_xml(code, message):
    return (f'<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>{code}</Code>'
            f"<Message>{escape(message)}</Message></Error>").encode()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "FakeS3/1"

    def log_message(self, fmt, *a):
        if self.server.state.args.verbose:
            sys.stderr.write(fmt % a + "\n")

    @property
    def st(self):
        return self.server.state

    def reply(self, status, body=b"", ctype="application/xml", extra=None):
        self.send_response(status)
        if body or self.command != "HEAD":
            self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def fail(self, status, code, message):
        self.reply(status, error_xml(code, message) if self.command != "HEAD" else b"")

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def check_signature(self, payload):
        a = self.st.args
        m = AUTH_RE.match(self.headers.get("Authorization", ""))
        if not m:
            return "malformed Authorization header"
        access, date, region, signed, sig = m.groups()
        if access != a.access_key:
            return "unknown access key"
        if region != a.region:
            return "wrong region"
        amz_date = self.headers.get("x-amz-date", "")
        if not amz_date.startswith(date):
            return "credential date does not match x-amz-date"
        names = signed.split(";")
        if names != sorted(names):
            return "signed headers are not sorted"
        for required in ("host", "x-amz-date", "x-amz-content-sha256"):
            if required not in names:
                return f"{required} is not signed"
        if a.session_token:
            if "x-amz-security-token" not in names or self.headers.get("x-amz-security-token") != a.session_token:
                return "missing or wrong security token"
        declared = self.headers.get("x-amz-content-sha256", "")
        if declared != hashlib.sha256(payload).hexdigest():
            return "x-amz-content-sha256 does not match the body"
        path, _, query = self.path.partition("?")
        headers = "".join(f"{n}:{' '.join((self.headers.get(n) or '').split())}\n" for n in names)
        creq = "\n".join([self.command, path, canonical_query(query), headers, signed, declared])
        scope = f"{date}/{region}/s3/aws4_request"
        sts = "\n".join(["AWS4-HMAC-SHA256", amz_date, scope, hashlib.sha256(creq.encode()).hexdigest()])
        key = hmac256(hmac256(hmac256(hmac256(("AWS4" + a.secret_key).encode(), date), region), "s3"), "aws4_request")
        want = hmac.new(key, sts.encode(), hashlib.sha256).hexdigest()
        if not hmac.compare_digest(want, sig):
            return "signature does not match"
        return None

    def handle_any(self):
        payload = self.body() if self.command in ("PUT", "POST") else b""
        path, _, query = self.path.partition("?")
        params = dict(urllib.parse.parse_qsl(query, keep_blank_values=True))
        if path.startswith("/__control/"):
            return self.control(path, params)
        if path == "/creds":
            return self.creds()
        with self.st.lock:
            self.st.stats[self.command] = self.st.stats.get(self.command, 0) + 1
        problem = self.check_signature(payload)
        if problem:
            return self.fail(403, "SignatureDoesNotMatch", problem)
        parts = path[1:].split("/", 1)
        bucket = urllib.parse.unquote(parts[0])
        key = urllib.parse.unquote(parts[1]) if len(parts) > 1 else None
        with self.st.lock:
            objects = self.st.buckets.get(bucket)
        if objects is None:
            return self.fail(404, "NoSuchBucket", "The specified bucket does not exist")
        if key is None:
            if self.command == "GET" and params.get("list-type") == "2":
                return self.list_objects(objects, params)
            return self.fail(400, "InvalidRequest", "unsupported bucket operation")
        if "deny-all" in key or (self.command == "DELETE" and "deny-delete" in key):
            return self.fail(403, "AccessDenied", "Access Denied")
        with self.st.lock:
            if self.command == "PUT":
                objects[key] = (payload, self.headers.get("Content-Type", ""))
                return self.reply(200, b"", extra={"ETag": '"x"'})
            if self.command == "DELETE":
                objects.pop(key, None)
                return self.reply(204)
            obj = objects.get(key)
        if obj is None:
            return self.fail(404, "NoSuchKey", "The specified key does not exist.")
        if self.command == "HEAD":
            self.send_response(200)
            self.send_header("Content-Length", str(len(obj[0])))
            self.send_header("Content-Type", obj[1])
            self.end_headers()
            return None
        return self.reply(200, obj[0], ctype=obj[1] or "binary/octet-stream")

    def list_objects(self, objects, params):
        prefix = params.get("prefix", "")
        if "badxml" in prefix:
            return self.reply(200, b"this is not a listing", ctype="text/plain")
        max_keys = int(params.get("max-keys", "1000"))
        after = bytes.fromhex(params["continuation-token"]).decode() if "continuation-token" in params else None
        with self.st.lock:
            keys = sorted(k for k in objects if k.startswith(prefix))
        if after is not None:
            keys = [k for k in keys if k > after]
        page, rest = keys[:max_keys], keys[max_keys:]
        out = ['<?xml version="1.0" encoding="UTF-8"?>',
               '<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">',
               f"<Prefix>{escape(prefix)}</Prefix><KeyCount>{len(page)}</KeyCount>",
               f"<MaxKeys>{max_keys}</MaxKeys><IsTruncated>{'true' if rest else 'false'}</IsTruncated>"]
        if rest:
            out.append(f"<NextContinuationToken>{page[-1].encode().hex()}</NextContinuationToken>")
        for k in page:
            out.append(f"<Contents><Key>{escape(k)}</Key><Size>{len(objects.get(k, (b'',))[0])}</Size></Contents>")
        out.append("</ListBucketResult>")
        return self.reply(200, "".join(out).encode())

    def control(self, path, params):
        st = self.st
        if path == "/__control/seed":
            with st.lock:
                objs = st.buckets[params["bucket"]]
                for i in range(int(params["count"])):
                    objs[f"{params['prefix']}{i:05d}"] = (b"{}", "application/json")
            return self.reply(200, b"{}", ctype="application/json")
        if path == "/__control/object":
            with st.lock:
                obj = st.buckets[params["bucket"]].get(params["key"])
            doc = {"exists": obj is not None}
            if obj is not None:
                doc.update(size=len(obj[0]), content_type=obj[1])
            return self.reply(200, json.dumps(doc).encode(), ctype="application/json")
        if path == "/__control/keys":
            with st.lock:
                keys = sorted(st.buckets[params["bucket"]])
            return self.reply(200, json.dumps(keys).encode(), ctype="application/json")
        if path == "/__control/stats":
            with st.lock:
                doc = dict(st.stats)
            return self.reply(200, json.dumps(doc).encode(), ctype="application/json")
        if path == "/__control/reset":
            with st.lock:
                st.stats.clear()
                for b in st.buckets:
                    st.buckets[b] = {}
            return self.reply(200, b"{}", ctype="application/json")
        return self.reply(404, b"{}", ctype="application/json")

    def creds(self):
        a = self.st.args
        if a.container_token and self.headers.get("Authorization") != a.container_token:
            return self.reply(401, b"{}", ctype="application/json")
        doc = {"AccessKeyId": a.access_key, "SecretAccessKey": a.secret_key,
               "Token": a.session_token or "", "Expiration": "2099-01-01T00:00:00Z"}
        return self.reply(200, json.dumps(doc).encode(), ctype="application/json")

    do_GET = do_PUT = do_DELETE = do_HEAD = do_POST = handle_any


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--access-key", required=True)
    p.add_argument("--secret-key", required=True)
    p.add_argument("--region", default="us-east-1")
    p.add_argument("--session-token", default="")
    p.add_argument("--container-token", default="")
    p.add_argument("--bucket", action="append", default=[])
    p.add_argument("--verbose", action="store_true")
    args = p.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.state = State(args)
    print(f"PORT {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
