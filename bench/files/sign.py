#!/usr/bin/env python3
"""Signs S3 requests (SigV4 in the Authorization header, path-style, region
"default", as the service signs its own) with botocore, for load tools that
cannot sign each request. The signature holds for 15 minutes (the store's
limit on clock skew): sign again before each run.

  S3_ACCESS_KEY=... S3_SECRET_KEY=... sign.py ENDPOINT BUCKET < jobs

Each line of standard input is "METHOD KEY [CONTENT-TYPE]" (GET or PUT an
object; "PUT /" creates the bucket). Each line of standard output is the URL,
then the header fields to send ("name: value"), separated by tabs. A PUT is
signed with an unsigned payload (UNSIGNED-PAYLOAD, as the service streams its
uploads), so any body may go with it; a GET with the hash of the empty body.
"""
import os
import sys
from urllib.parse import quote

from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.config import Config
from botocore.credentials import Credentials


def main():
    endpoint, bucket = sys.argv[1], sys.argv[2]
    credentials = Credentials(os.environ['S3_ACCESS_KEY'], os.environ['S3_SECRET_KEY'])
    for line in sys.stdin:
        method, key, *rest = line.rstrip('\n').split(' ')
        url = f'{endpoint}/{quote(bucket, safe="")}'
        if key != '/':
            url += '/' + quote(key, safe='/~')
        headers = {'content-type': rest[0]} if rest else {}
        request = AWSRequest(method=method, url=url, headers=headers)
        if method == 'PUT':
            request.context['client_config'] = Config(s3={'payload_signing_enabled': False})
        S3SigV4Auth(credentials, 's3', 'default').add_auth(request)
        fields = [f'{name.lower()}: {value}' for name, value in request.headers.items()]
        print('\t'.join([url] + fields))


if __name__ == '__main__':
    main()
