"""Signs each case of a JSON list on stdin with botocore and prints the results as JSON.

The timestamp is set by hand so that both signers see the same instant.
"""
import json
import sys

from botocore.auth import S3SigV4Auth, SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

out = []
for case in json.load(sys.stdin):
    creds = Credentials(case["key"], case["secret"], case.get("token"))
    cls = S3SigV4Auth if case["mode"] == "s3" else SigV4Auth
    auth = cls(creds, case["service"], case["region"])
    req = AWSRequest(method=case["method"], url=case["url"], data=case["body"].encode(),
                     headers=dict(case["headers"]))
    req.context["timestamp"] = case["timestamp"]
    auth._modify_request_before_signing(req)
    canonical = auth.canonical_request(req)
    signature = auth.signature(auth.string_to_sign(req, canonical), req)
    out.append({"signature": signature,
                "signed_headers": auth.signed_headers(auth.headers_to_sign(req))})
json.dump(out, sys.stdout)
