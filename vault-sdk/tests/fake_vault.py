#!/usr/bin/env python3
"""A loopback stand-in for the vault service, for the SDK and storage tests.

It makes its own service keys, client-id label, application and owner keys and a
self-signed certificate, writes the service file the SDK reads, issues one-time tokens,
and checks every request the way the service must: the transmission key is opened with
the named service key, the signature verified with the client's key, the payload
decrypted. Records, folders and files are kept encrypted. Control routes under
/control/ script error answers and report what was sent; /control/hold keeps one API
request of an endpoint waiting before it is served, until /control/release. Flags change
what is listed: files whose upload never came ("list_contentless_files"), files newest
first ("files_reversed"), folder listings in URL-safe unpadded base64 ("listing_url_safe");
a failing upload ("upload_status") or download ("download_status").

Prints "PORT <n>" and then "SERVICE <path>" on standard output once it listens, and
serves until it is terminated.
"""
import argparse
import base64
import datetime
import gzip
import hashlib
import hmac
import json
import os
import secrets
import ssl
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from cryptography import x509
from cryptography.hazmat.primitives import hashes, padding, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.x509.oid import NameOID

REGIONS = {"US": "us.vault.test", "EU": "eu.vault.test", "AU": "au.vault.test",
           "GOV": "gov.vault.test", "JP": "jp.vault.test", "CA": "ca.vault.test"}
API = "/api/rest/sm/v1/"


def b64(b):
    return base64.b64encode(b).decode()


def b64url(b):
    return base64.urlsafe_b64encode(b).decode().rstrip("=")


def unb64(s):
    return base64.b64decode(s, validate=True)


def unb64url(s):
    s = s.replace("+", "-").replace("/", "_").rstrip("=")
    return base64.urlsafe_b64decode(s + "=" * (-len(s) % 4))


def gcm_seal(key, data):
    nonce = os.urandom(12)
    return nonce + AESGCM(key).encrypt(nonce, data, None)


def gcm_open(key, box):
    return AESGCM(key).decrypt(box[:12], box[12:], None)


def cbc_seal(key, data):
    iv = os.urandom(16)
    p = padding.PKCS7(128).padder()
    padded = p.update(data) + p.finalize()
    enc = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return iv + enc.update(padded) + enc.finalize()


def cbc_open(key, box):
    dec = Cipher(algorithms.AES(key), modes.CBC(box[:16])).decryptor()
    padded = dec.update(box[16:]) + dec.finalize()
    u = padding.PKCS7(128).unpadder()
    return u.update(padded) + u.finalize()


def point(priv):
    return priv.public_key().public_bytes(serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)


def ecies_open(priv, box, extra=b""):
    eph = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), box[:65])
    shared = priv.exchange(ec.ECDH(), eph)
    return gcm_open(hashlib.sha256(shared + extra).digest(), box[65:])


class Refused(Exception):
    def __init__(self, status, body):
        super().__init__(body)
        self.status = status
        self.body = body


class Vault:
    def __init__(self):
        self.lock = threading.Lock()
        distinct = [ec.generate_private_key(ec.SECP256R1()) for _ in range(12)]
        # Ids 1 to 7 share one key; 8 to 18 have one each.
        self.server_keys = {str(i): distinct[0] if i <= 7 else distinct[i - 7] for i in range(1, 19)}
        self.label = "".join(secrets.choice("abcdefghijklmnopqrstuvwxyz0123456789") for _ in range(32))
        self.app_key = os.urandom(32)
        self.owner = ec.generate_private_key(ec.SECP256R1())
        self.clients = {}    # client id -> {"key": bytes, "public": bytes or None}
        self.shared = {}     # uid -> {"key", "name"}
        self.subs = {}       # uid -> {"key", "name", "parent"}, in creation order
        self.records = {}    # uid -> {"key", "box", "folder", "inner", "revision", "files"}
        self.files = {}      # uid -> {"key", "meta", "link", "size", "content", "owner"}
        self.transcript = []
        self.script = []
        self.flags = {}
        self.hold = None     # {"endpoint", "skip", "gate", "timeout"}; see hold_if_asked
        self.held = 0        # requests waiting at the gate now
        self.gates = []      # every gate handed out and not yet opened

    # ---- service file and tokens -------------------------------------------------------
    def service_file(self, port, ca_file):
        return {
            "regions": REGIONS,
            "public_keys": {k: b64url(point(v)) for k, v in self.server_keys.items()},
            "client_id_label": self.label,
            "connect_to": [f"{h}:443:127.0.0.1:{port}" for h in REGIONS.values()],
            "ca_file": ca_file,
        }

    def new_token(self, prefix="US"):
        key = os.urandom(32)
        cid = b64(hmac.new(key, self.label.encode(), hashlib.sha512).digest())
        self.clients[cid] = {"key": key, "public": None}
        text = b64url(key)
        return {"token": f"{prefix}:{text}" if prefix else text, "client_id": cid}

    # ---- holding one request back -------------------------------------------------------
    def hold_if_asked(self, endpoint):
        """Waits, outside the service lock, when this request is the one the hold names."""
        with self.lock:
            h = self.hold
            if h is None or h["endpoint"] != endpoint:
                return
            if h["skip"] > 0:
                h["skip"] -= 1
                return
            self.hold = None
            self.held += 1
        h["gate"].wait(h["timeout"])
        with self.lock:
            self.held -= 1

    def release(self):
        h, self.hold = self.hold, None
        for gate in self.gates:
            gate.set()
        self.gates.clear()
        return h

    # ---- the top of a folder's parent chain --------------------------------------------
    def top_of(self, uid):
        seen = set()
        while uid in self.subs and uid not in seen:
            seen.add(uid)
            uid = self.subs[uid]["parent"]
        return uid if uid in self.shared else None

    # ---- one API request ---------------------------------------------------------------
    def api(self, endpoint, headers, body):
        names = [h[0] for h in headers]
        entry = {"endpoint": endpoint, "headers": headers, "header_names": names}
        hv = {k.lower(): v for k, v in headers}
        kid = hv.get("publickeyid", "")
        entry["public_key_id"] = kid
        if kid not in self.server_keys:
            raise Refused(400, {"error": "key", "key_id": 10, "message": "invalid key id"})
        tk_box = unb64(hv.get("transmissionkey", ""))
        try:
            tk = ecies_open(self.server_keys[kid], tk_box)
        except Exception:
            raise Refused(400, {"result_code": "bad_transmission_key", "message": "transmission key does not open"})
        entry["transmission_key"] = tk.hex()
        entry["transmission_box_len"] = len(tk_box)
        entry["nonce"] = body[:12].hex()
        text = gcm_open(tk, body)
        payload = json.loads(text)
        entry["payload_text"] = text.decode()
        entry["payload"] = payload
        auth = hv.get("authorization", "")
        if not auth.startswith("Signature "):
            raise Refused(401, {"result_code": "access_denied", "message": "no signature"})
        sig = unb64(auth[len("Signature "):])
        entry["signature"] = b64(sig)
        client = self.clients.get(payload.get("clientId"))
        if client is None:
            raise Refused(403, {"result_code": "access_denied", "message": "unknown client"})
        public = unb64(payload["publicKey"]) if payload.get("publicKey") else client["public"]
        if public is None:
            raise Refused(403, {"result_code": "access_denied", "message": "client not bound"})
        pub = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), public)
        try:
            pub.verify(sig, tk_box + body, ec.ECDSA(hashes.SHA256()))
        except Exception:
            raise Refused(401, {"result_code": "signature", "message": "signature does not verify"})
        entry["verified"] = True
        self.transcript.append(entry)
        # A scripted answer may name the endpoint it is for; the others pass it by.
        if self.script and self.script[0].get("endpoint", endpoint) == endpoint:
            return tk, self.script.pop(0)
        handler = getattr(self, "ep_" + endpoint, None)
        if handler is None:
            raise Refused(404, {"result_code": "not_found", "message": "no such endpoint"})
        answer = handler(client, payload, entry)
        return tk, {"status": 200, "json": answer}

    def record_obj(self, uid, key_for_record_key):
        r = self.records[uid]
        o = {"recordUid": uid, "recordKey": b64(gcm_seal(key_for_record_key, r["key"])),
             "data": b64(r["box"]), "revision": r["revision"], "isEditable": True}
        if r["inner"]:
            o["innerFolderUid"] = r["inner"]
        files = []
        for fuid in r["files"]:
            f = self.files[fuid]
            # A file registered whose content never came is hidden unless a test asks.
            if f["content"] is None and not self.flags.get("list_contentless_files"):
                continue
            files.append({"fileUid": fuid, "fileKey": b64(f["link"]), "data": b64(f["meta"]),
                          "url": f"https://us.vault.test/download/{fuid}"})
        # The service promises no order of "files"; a test may have them newest first.
        if self.flags.get("files_reversed"):
            files.reverse()
        if files:
            o["files"] = files
        return o

    def ep_get_secret(self, client, p, entry):
        out = {}
        if client["public"] is None or p.get("publicKey"):
            client["public"] = unb64(p["publicKey"])
            out["encryptedAppKey"] = b64url(gcm_seal(client["key"], self.app_key))
            out["appOwnerPublicKey"] = b64url(point(self.owner))
        wanted = p.get("requestedRecords")
        keep = (lambda u: u in wanted) if wanted else (lambda u: True)
        out["records"] = [self.record_obj(u, self.app_key) for u, r in self.records.items()
                          if r["folder"] is None and keep(u)]
        folders = []
        for fuid, f in self.shared.items():
            recs = [self.record_obj(u, f["key"]) for u, r in self.records.items() if r["folder"] == fuid and keep(u)]
            folders.append({"folderUid": fuid, "folderKey": b64(gcm_seal(self.app_key, f["key"])), "records": recs})
        out["folders"] = folders
        out["appData"] = b64url(gcm_seal(self.app_key, json.dumps({"title": "Fake app", "app_type": "general"}).encode()))
        out["expiresOn"] = 1893456000000
        return out

    def ep_get_folders(self, client, p, entry):
        # Folders made through create_folder come back with the texts they were sent with;
        # the flag "listing_url_safe" writes every other value URL-safe and unpadded too.
        enc = b64url if self.flags.get("listing_url_safe") else b64
        out = []
        for uid, f in self.shared.items():
            out.append({"folderUid": uid, "folderKey": enc(gcm_seal(self.app_key, f["key"])),
                        "data": enc(cbc_seal(f["key"], json.dumps({"name": f["name"]}).encode()))})
        for uid, f in self.subs.items():
            top = self.shared[self.top_of(uid)]
            out.append({"folderUid": uid, "parent": f["parent"],
                        "folderKey": f.get("key_text") or enc(cbc_seal(top["key"], f["key"])),
                        "data": f.get("data_text") or enc(cbc_seal(f["key"], json.dumps({"name": f["name"]}).encode()))})
        return {"folders": out}

    def ep_create_secret(self, client, p, entry):
        folder = self.shared.get(p["folderUid"])
        if folder is None:
            raise Refused(400, {"result_code": "bad_request", "message": "no such shared folder"})
        rk = ecies_open(self.owner, unb64(p["recordKey"]))
        if gcm_open(folder["key"], unb64(p["folderKey"])) != rk:
            raise Refused(400, {"result_code": "bad_request", "message": "folderKey does not give recordKey"})
        box = unb64(p["data"])
        record = json.loads(gcm_open(rk, box))
        sub = p.get("subFolderUid")
        if sub is not None and self.top_of(sub) != p["folderUid"]:
            raise Refused(400, {"result_code": "bad_request", "message": "sub-folder outside the shared folder"})
        self.records[p["recordUid"]] = {"key": rk, "box": box, "folder": p["folderUid"], "inner": sub,
                                        "revision": 1, "files": []}
        entry["opened"] = {"record": record, "record_key": rk.hex()}
        return {}

    def ep_create_folder(self, client, p, entry):
        shared = self.shared.get(p["sharedFolderUid"])
        if shared is None:
            raise Refused(400, {"result_code": "bad_request", "message": "no such shared folder"})
        key = cbc_open(shared["key"], unb64url(p["sharedFolderKey"]))
        data_text = cbc_open(key, unb64url(p["data"])).decode()
        parent = p["parentUid"] or p["sharedFolderUid"]
        self.subs[p["folderUid"]] = {"key": key, "name": json.loads(data_text)["name"], "parent": parent,
                                     "key_text": p["sharedFolderKey"], "data_text": p["data"]}
        entry["opened"] = {"folder_key": key.hex(), "data_text": data_text}
        return {}

    def ep_update_secret(self, client, p, entry):
        r = self.records.get(p["recordUid"])
        if r is None:
            raise Refused(400, {"result_code": "not_found", "message": "no such record"})
        box = unb64url(p["data"])
        entry["opened"] = {"record": json.loads(gcm_open(r["key"], box))}
        r["box"] = box
        r["revision"] += 1
        # Removed links drop the files from the record, as the service does.
        gone = set(p.get("links2Remove") or [])
        r["files"] = [f for f in r["files"] if f not in gone]
        return {}

    def ep_delete_secret(self, client, p, entry):
        out = []
        for uid in p["recordUids"]:
            if self.records.pop(uid, None) is not None:
                out.append({"recordUid": uid, "responseCode": "ok"})
            else:
                out.append({"recordUid": uid, "responseCode": "not_found"})
        return {"records": out}

    def ep_add_file(self, client, p, entry):
        owner = self.records.get(p["ownerRecordUid"])
        if owner is None:
            raise Refused(400, {"result_code": "not_found", "message": "no such owner record"})
        fk = ecies_open(self.owner, unb64(p["fileRecordKey"]))
        meta_box = unb64url(p["fileRecordData"])
        meta = json.loads(gcm_open(fk, meta_box))
        link = unb64(p["linkKey"])
        if gcm_open(owner["key"], link) != fk:
            raise Refused(400, {"result_code": "bad_request", "message": "linkKey does not give the file key"})
        owner_box = unb64url(p["ownerRecordData"])
        owner_json = json.loads(gcm_open(owner["key"], owner_box))
        owner["box"] = owner_box
        owner["revision"] += 1
        owner["files"].append(p["fileRecordUid"])
        self.files[p["fileRecordUid"]] = {"key": fk, "meta": meta_box, "link": link, "size": p["fileSize"],
                                          "content": None, "owner": p["ownerRecordUid"]}
        entry["opened"] = {"file_meta": meta, "owner_record": owner_json}
        uid = p["fileRecordUid"]
        return {"url": f"https://us.vault.test/upload/{uid}",
                "parameters": json.dumps({"key": uid, "policy": "fake-policy"})}

    # ---- state for the tests, decrypted -------------------------------------------------
    def state(self):
        recs = {}
        for uid, r in self.records.items():
            recs[uid] = {"folder": r["folder"], "inner": r["inner"], "revision": r["revision"], "files": r["files"],
                         "data": json.loads(gcm_open(r["key"], r["box"]))}
        files = {}
        for uid, f in self.files.items():
            content = gcm_open(f["key"], f["content"]) if f["content"] is not None else None
            files[uid] = {"size": f["size"], "meta": json.loads(gcm_open(f["key"], f["meta"])),
                          "content_hex": content.hex() if content is not None else None}
        return {"records": recs, "files": files,
                "shared": {u: {"name": f["name"], "key": f["key"].hex()} for u, f in self.shared.items()},
                "subs": {u: {"name": f["name"], "key": f["key"].hex(), "parent": f["parent"]}
                         for u, f in self.subs.items()}}

    def seed(self, spec):
        for f in spec.get("shared", []):
            self.shared[f["uid"]] = {"key": os.urandom(32), "name": f["name"]}
        for f in spec.get("sub", []):
            self.subs[f["uid"]] = {"key": os.urandom(32), "name": f["name"], "parent": f["parent"]}
        for r in spec.get("records", []):
            rk = os.urandom(32)
            self.records[r["uid"]] = {"key": rk, "box": gcm_seal(rk, json.dumps(r["data"]).encode()),
                                      "folder": r.get("folder"), "inner": r.get("inner"), "revision": 1, "files": []}
        return {}


def multipart_parts(content_type, body):
    boundary = content_type.split("boundary=", 1)[1].strip().strip('"').encode()
    parts = {}
    for chunk in body.split(b"--" + boundary)[1:]:
        if chunk.startswith(b"--"):
            break
        head, _, data = chunk.lstrip(b"\r\n").partition(b"\r\n\r\n")
        name = None
        for line in head.split(b"\r\n"):
            if line.lower().startswith(b"content-disposition:"):
                for item in line.split(b";"):
                    item = item.strip()
                    if item.startswith(b"name="):
                        name = item[5:].strip(b'"').decode()
        parts[name] = data[:-2] if data.endswith(b"\r\n") else data
    return parts


def make_handler(vault):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def send(self, status, body=b"", content_type="application/octet-stream", gz=False):
            if gz and body:
                body = gzip.compress(body)
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            if gz and body:
                self.send_header("Content-Encoding", "gzip")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if body and self.command != "HEAD":
                self.wfile.write(body)

        def send_json(self, status, obj):
            self.send(status, json.dumps(obj).encode(), "application/json")

        def read_body(self):
            n = int(self.headers.get("Content-Length", "0") or "0")
            return self.rfile.read(n) if n else b""

        def do_GET(self):
            with vault.lock:
                if self.path == "/control/transcript":
                    return self.send_json(200, vault.transcript)
                if self.path == "/control/state":
                    return self.send_json(200, vault.state())
                if self.path == "/control/held":
                    return self.send_json(200, {"held": vault.held, "armed": vault.hold is not None})
                if self.path.startswith("/download/"):
                    status = vault.flags.get("download_status")
                    f = vault.files.get(self.path[len("/download/"):])
                    if status:
                        return self.send(status, b"refused")
                    if f is None or f["content"] is None:
                        return self.send(404, b"no such file")
                    return self.send(200, f["content"], gz=bool(vault.flags.get("gzip")))
            self.send(404, b"not found")

        def do_POST(self):
            body = self.read_body()
            if self.path.startswith(API):
                vault.hold_if_asked(self.path[len(API):])
            with vault.lock:
                if self.path.startswith("/control/"):
                    return self.control(self.path[len("/control/"):], json.loads(body or b"{}"))
                if self.path.startswith("/upload/"):
                    return self.upload(self.path[len("/upload/"):], body)
                if self.path.startswith(API):
                    return self.api(self.path[len(API):], body)
            self.send(404, b"not found")

        def control(self, what, arg):
            if what == "token":
                return self.send_json(200, vault.new_token(arg.get("prefix", "US")))
            if what == "script":
                vault.script.extend(arg["responses"])
                return self.send_json(200, {})
            if what == "flags":
                vault.flags.update(arg)
                return self.send_json(200, {})
            if what == "hold":
                # The request to the endpoint after `skip` others waits until released
                # (or `timeout` seconds), so a test can act while it is in flight.
                gate = threading.Event()
                vault.gates.append(gate)
                vault.hold = {"endpoint": arg["endpoint"], "skip": int(arg.get("skip", 0)), "gate": gate,
                              "timeout": float(arg.get("timeout", 60))}
                return self.send_json(200, {})
            if what == "release":
                vault.release()
                return self.send_json(200, {})
            if what == "reset":
                vault.release()
                vault.transcript.clear()
                vault.script.clear()
                vault.flags.clear()
                return self.send_json(200, {})
            if what == "seed":
                return self.send_json(200, vault.seed(arg))
            self.send_json(404, {"error": "no such control"})

        def upload(self, uid, body):
            f = vault.files.get(uid)
            status = vault.flags.get("upload_status")
            if status:
                return self.send(status, b"upload refused", "text/plain")
            if f is None:
                return self.send(404, b"no such file", "text/plain")
            parts = multipart_parts(self.headers.get("Content-Type", ""), body)
            if parts.get("key") != uid.encode() or "file" not in parts:
                return self.send(400, b"bad form", "text/plain")
            if len(parts["file"]) != f["size"]:
                return self.send(400, b"size does not match fileSize", "text/plain")
            f["content"] = parts["file"]
            self.send(204)

        def api(self, endpoint, body):
            headers = [[k, v] for k, v in self.headers.items()]
            try:
                tk, answer = vault.api(endpoint, headers, body)
            except Refused as r:
                return self.send_json(r.status, r.body)
            status = answer.get("status", 200)
            gz = bool(answer.get("gzip") or vault.flags.get("gzip"))
            if "json" in answer:
                data = gcm_seal(tk, json.dumps(answer["json"]).encode())
                return self.send(status, data, gz=gz)
            if "key_error" in answer:
                return self.send_json(answer.get("status", 400), {"error": "key", "key_id": answer["key_error"]})
            if "sealed" in answer:
                return self.send(status, gcm_seal(tk, answer["sealed"].encode()), gz=gz)
            raw = answer.get("body", "")
            raw = raw.encode() if isinstance(raw, str) else bytes(raw)
            self.send(status, raw, answer.get("content_type", "application/json"), gz=gz)

    return Handler


def self_signed(dirname):
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "vault.test")])
    now = datetime.datetime.now(datetime.timezone.utc)
    sans = [x509.DNSName(h) for h in REGIONS.values()] + [x509.DNSName("localhost")]
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=7))
            .add_extension(x509.SubjectAlternativeName(sans), critical=False)
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .sign(key, hashes.SHA256()))
    cert_path = os.path.join(dirname, "vault-cert.pem")
    key_path = os.path.join(dirname, "vault-key.pem")
    with open(cert_path, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(key_path, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    return cert_path, key_path


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    args = ap.parse_args()
    vault = Vault()
    cert_path, key_path = self_signed(args.dir)
    server = ThreadingHTTPServer(("127.0.0.1", 0), make_handler(vault))
    server.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert_path, key_path)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    port = server.server_address[1]
    service_path = os.path.join(args.dir, "vault-service.json")
    with open(service_path, "w") as f:
        json.dump(vault.service_file(port, cert_path), f)
    print(f"PORT {port}", flush=True)
    print(f"SERVICE {service_path}", flush=True)
    # Runs until the test binary ends it.
    server.serve_forever()


if __name__ == "__main__":
    main()
