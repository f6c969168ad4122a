#!/usr/bin/env python3
"""Pre-signs S3 request URLs (SigV4 in the query string, path-style, region
"default") with botocore, for load tools that cannot sign each request.

  S3_ACCESS_KEY=... S3_SECRET_KEY=... presign.py ENDPOINT BUCKET SECONDS < jobs

Each line of standard input is "METHOD KEY" (GET or PUT an object; "PUT /"
creates the bucket); each line of standard output is the URL for it, valid for
SECONDS. The payload is not signed
(UNSIGNED-PAYLOAD), so one PUT URL serves any body.
"""
import os
import sys

import botocore.session
from botocore.config import Config

OPERATIONS = {'GET': 'get_object', 'PUT': 'put_object'}


def main():
    endpoint, bucket, seconds = sys.argv[1], sys.argv[2], int(sys.argv[3])
    client = botocore.session.get_session().create_client(
        's3', endpoint_url=endpoint, region_name='default',
        aws_access_key_id=os.environ['S3_ACCESS_KEY'], aws_secret_access_key=os.environ['S3_SECRET_KEY'],
        config=Config(signature_version='s3v4', s3={'addressing_style': 'path'}))
    for line in sys.stdin:
        method, key = line.rstrip('\n').split(' ', 1)
        if key == '/':
            operation, params = 'create_bucket', {'Bucket': bucket}
        else:
            operation, params = OPERATIONS[method], {'Bucket': bucket, 'Key': key}
        print(client.generate_presigned_url(operation, Params=params, ExpiresIn=seconds))


if __name__ == '__main__':
    main()
