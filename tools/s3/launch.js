'use strict';
// Starts the S3 test server on loopback.
//
//   node --openssl-legacy-provider launch.js --directory DIR
//        [--access-key KEY --secret SECRET] [--address 127.0.0.1] [--port 0]
//
// The key and secret may come from the environment instead (S3_ACCESS_KEY,
// S3_SECRET_KEY), which keeps them out of the process list.
//
// Only requests signed with KEY and SECRET are served (the package's built-in
// key pair is revoked and unsigned requests are refused). When the server is
// listening, the port is printed on one line on standard output. SIGTERM and
// SIGINT stop it and the process exits with status 0.
//
// Where the package departs from S3 in ways our tests see, this launcher puts
// S3's behaviour back (see main): listings in S3's key order, SigV4's escaping
// of query values, one level of XML escaping, fully decoded copy sources, and
// multi-object deletes that report per-key errors. For the last, a key whose last segment begins with
// "undeletable" is refused by DeleteObjects with AccessDenied (it stays
// stored; a single DELETE still removes it), so tests can make one key of a
// batch fail. And a ListObjectsV2 whose prefix begins with
// "truncated-without-token" is answered as a page marked truncated that
// carries no continuation token, which a store may do and S3 never does.

const fs = require('fs');
const S3rver = require('@20minutes/s3rver');
const AWSAccount = require('@20minutes/s3rver/lib/models/account');
const S3Error = require('@20minutes/s3rver/lib/models/error');
const objectController = require('@20minutes/s3rver/lib/controllers/object');
const bucketController = require('@20minutes/s3rver/lib/controllers/bucket');
const FilesystemStore = require('@20minutes/s3rver/lib/stores/filesystem');
const { XMLBuilder, XMLParser, XMLValidator } = require('fast-xml-parser');

// Keys that DeleteObjects refuses to delete (see the header).
const UNDELETABLE = 'undeletable';
function undeletable(key) {
  return key.slice(key.lastIndexOf('/') + 1).startsWith(UNDELETABLE);
}

// S3 orders keys by the bytes of their UTF-8 form.
function byteOrder(a, b) {
  return Buffer.compare(Buffer.from(a, 'utf8'), Buffer.from(b, 'utf8'));
}

function usage(message) {
  process.stderr.write(`launch.js: ${message}\n`);
  process.stderr.write(
    'usage: launch.js --directory DIR [--access-key KEY --secret SECRET] [--address ADDR] [--port N]\n' +
      '       (or S3_ACCESS_KEY and S3_SECRET_KEY in the environment)\n',
  );
  process.exit(2);
}

function parseArgs(argv) {
  const opts = {
    address: '127.0.0.1',
    port: 0,
    accessKey: process.env.S3_ACCESS_KEY,
    secret: process.env.S3_SECRET_KEY,
  };
  const names = {
    '--directory': 'directory',
    '--access-key': 'accessKey',
    '--secret': 'secret',
    '--address': 'address',
    '--port': 'port',
  };
  for (let i = 0; i < argv.length; i++) {
    const name = names[argv[i]];
    if (!name) usage(`unknown argument ${argv[i]}`);
    if (i + 1 >= argv.length) usage(`${argv[i]} needs a value`);
    opts[name] = argv[++i];
  }
  for (const required of ['directory', 'accessKey', 'secret']) {
    if (!opts[required]) usage(`missing --${required.replace(/[A-Z]/g, (c) => '-' + c.toLowerCase())}`);
  }
  const port = Number(opts.port);
  if (!Number.isInteger(port) || port < 0 || port > 65535) usage(`invalid port ${opts.port}`);
  opts.port = port;
  return opts;
}

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  fs.mkdirSync(opts.directory, { recursive: true });

  // Replace the package's well-known key pair by ours, on the same account so
  // that bucket ownership stays consistent.
  const account = AWSAccount.DUMMY_ACCOUNT;
  for (const key of [...account.accessKeys.keys()]) account.revokeAccessKey(key);
  account.createKeyPair(opts.accessKey, opts.secret);

  const server = new S3rver({
    address: opts.address,
    port: opts.port,
    directory: opts.directory,
    silent: true,
    allowMismatchedSignatures: false,
    vhostBuckets: false,
  });

  // The package lets unsigned requests through as anonymous; refuse them.
  server.middleware.unshift(async function requireSignature(ctx, next) {
    const signed =
      'authorization' in ctx.headers ||
      'Signature' in ctx.query ||
      'X-Amz-Algorithm' in ctx.query;
    if (!signed && ctx.method !== 'OPTIONS') {
      throw new S3Error('AccessDenied', 'Access Denied');
    }
    return next();
  });

  // The package builds the canonical query of a SigV4 request with
  // encodeURIComponent, which leaves ! ' ( ) * as they are where SigV4 (and
  // S3) escape them: a listing of the prefix "photos (1)/" would be refused
  // as badly signed. Make the function escape them too (the package uses it
  // nowhere else; its RFC 3986 variant stays as it was).
  const encodeURIComponentPlain = globalThis.encodeURIComponent;
  globalThis.encodeURIComponent = (text) =>
    encodeURIComponentPlain(text).replace(/[!'()*]/g, (c) => '%' + c.charCodeAt(0).toString(16).toUpperCase());

  // The package escapes the text of its XML answers itself, and the XML
  // builder of the locked version escapes it a second time ("a&b" would be
  // listed as "a&amp;amp;b"): keep one escaping, as S3 does.
  XMLBuilder.prototype.replaceEntitiesValue = (text) => text;

  // The package reads x-amz-copy-source with decodeURI, which leaves the
  // escapes of reserved characters ("%2B" for "+", "%26" for "&", ...) in the
  // source key, where S3 decodes them all. Hand it a form that decodeURI
  // turns into the fully decoded key (the routes look the handler up on each
  // request, after the signature check has seen the header as sent).
  const putObjectCopy = objectController.putObjectCopy;
  objectController.putObjectCopy = function (ctx) {
    try {
      ctx.headers['x-amz-copy-source'] = encodeURI(decodeURIComponent(ctx.headers['x-amz-copy-source']));
    } catch (err) {
      // A malformed escape: left for the package to refuse.
    }
    return putObjectCopy(ctx);
  };

  // The package lists keys in the order its directory walk meets them, which
  // is not S3's (a/b comes before a.txt there). List everything under the
  // prefix, sort by bytes, then apply start-after and the page size.
  const listObjects = FilesystemStore.prototype.listObjects;
  FilesystemStore.prototype.listObjects = async function (bucket, options) {
    const { startAfter = '', maxKeys = Infinity } = options;
    const all = await listObjects.call(this, bucket, { ...options, startAfter: '', maxKeys: Infinity });
    const after = (key) => !startAfter || byteOrder(key, startAfter) > 0;
    const objects = all.objects.filter((o) => after(o.key)).sort((x, y) => byteOrder(x.key, y.key));
    return {
      objects: objects.slice(0, maxKeys),
      commonPrefixes: all.commonPrefixes.filter(after).sort(byteOrder),
      isTruncated: objects.length > maxKeys,
    };
  };

  // Listings that claim more pages without saying where they go on (see the header).
  const getBucket = bucketController.getBucket;
  bucketController.getBucket = async function (ctx) {
    await getBucket(ctx);
    const page = ctx.body && ctx.body.ListBucketResult;
    if (page && ctx.query['list-type'] === '2' && String(ctx.query.prefix || '').startsWith('truncated-without-token')) {
      page.IsTruncated = true;
      delete page.NextContinuationToken;
    }
  };

  // The package's DeleteObjects reports every key as deleted, ignores Quiet
  // and reads numeric-looking keys as numbers. This one reads keys as text,
  // reports the keys it refuses under <Error> and honours Quiet.
  objectController.deleteMultipleObjects = async function (ctx) {
    const malformed = () =>
      new S3Error(
        'MalformedXML',
        'The XML you provided was not well-formed or did not validate against our published schema.',
      );
    const chunks = [];
    for await (const chunk of ctx.req) chunks.push(chunk);
    const xml = Buffer.concat(chunks).toString('utf8');
    if (XMLValidator.validate(xml) !== true) throw malformed();
    const parsed = new XMLParser({
      parseTagValue: false,
      trimValues: false,
      htmlEntities: true,
      isArray: (name, jpath) => jpath === 'Delete.Object',
    }).parse(xml);
    if (!parsed.Delete) throw malformed();
    const objects = parsed.Delete.Object || [];
    const quiet = String(parsed.Delete.Quiet || '').trim() === 'true';
    const deleted = [];
    const errors = [];
    for (const o of objects) {
      const key = o.Key === undefined ? '' : String(o.Key);
      if (undeletable(key)) {
        errors.push({ Key: key, Code: 'AccessDenied', Message: 'Access Denied' });
        continue;
      }
      if (await ctx.store.existsObject(ctx.params.bucket, key)) {
        await ctx.store.deleteObject(ctx.params.bucket, key);
      }
      deleted.push({ Key: key });
    }
    ctx.body = {
      DeleteResult: {
        '@': { xmlns: 'http://s3.amazonaws.com/doc/2006-03-01/' },
        Deleted: quiet ? undefined : deleted,
        Error: errors.length ? errors : undefined,
      },
    };
  };

  let stopping = false;
  const stop = () => {
    if (stopping) return;
    stopping = true;
    const http = server.httpServer;
    if (!http) process.exit(0);
    http.close(() => process.exit(0));
    if (typeof http.closeAllConnections === 'function') http.closeAllConnections();
    setTimeout(() => process.exit(0), 2000).unref();
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);

  const address = await server.run();
  process.stdout.write(`${address.port}\n`);
}

main().catch((err) => {
  process.stderr.write(`launch.js: ${err && err.stack ? err.stack : err}\n`);
  process.exit(1);
});
