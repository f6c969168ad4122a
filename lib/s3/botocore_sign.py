#!/usr/bin/env python3
"""Signs requests with botocore's S3 SigV4 signer, as an independent reference
for the tests of lib/s3.

Input (standard input): one JSON object whose strings are all hex-encoded bytes,
  {"requests": [{"method", "url", "region", "date" (YYYYMMDDTHHMMSSZ),
                 "access", "secret", "params": [[name, value], ...],
                 "headers": [[name, value], ...]}, ...],
   "keys": [key, ...]}
Output (standard output), one line per item, in input order:
  "S <signature> <canonical request, hex>"   for each request
  "K <key percent-encoded for a request path>" for each key
"""
import json
import sys

from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials
from botocore.utils import percent_encode


def text(h):
    return bytes.fromhex(h).decode('utf-8')


def main():
    job = json.load(sys.stdin)
    for r in job['requests']:
        auth = S3SigV4Auth(Credentials(text(r['access']), text(r['secret'])), 's3', text(r['region']))
        params = [(text(n), text(v)) for n, v in r['params']]
        headers = {text(n): text(v) for n, v in r['headers']}
        request = AWSRequest(method=text(r['method']), url=text(r['url']), headers=headers, params=params)
        request.context['timestamp'] = text(r['date'])
        canonical = auth.canonical_request(request)
        signature = auth.signature(auth.string_to_sign(request, canonical), request)
        print('S', signature, canonical.encode('utf-8').hex())
    for k in job['keys']:
        print('K', percent_encode(text(k), safe='/~'))


if __name__ == '__main__':
    main()
