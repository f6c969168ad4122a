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

const fs = require('fs');
const S3rver = require('@20minutes/s3rver');
const AWSAccount = require('@20minutes/s3rver/lib/models/account');
const S3Error = require('@20minutes/s3rver/lib/models/error');
const objectController = require('@20minutes/s3rver/lib/controllers/object');
const { XMLBuilder } = require('fast-xml-parser');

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
