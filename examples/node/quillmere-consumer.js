#!/usr/bin/env node
// A minimal quillmere-translator consumer for Node.js, without dependencies.
//
// Connects to the service's Unix socket, reads the length-prefixed frames (a 4-byte little-endian
// payload length, then that many bytes of UTF-8 JSON), parses each event and prints the ones that
// pass --kind and --collection, one JSON line each, exactly as the service sent them.
//
// When the service goes away (it closes the socket on shutdown, or drops a subscriber that
// stalls), this consumer exits with status 0; run it under a supervisor, or in a loop, to
// reconnect. Events sent while it is away are not replayed to it: the socket carries live events
// only. While standard output cannot keep up, it stops reading the socket, so the service sees a
// slow subscriber rather than this process buffering without bound. When the reader of its output
// goes away (piped into `head`, say), it exits quietly with status 0.
//
//   node quillmere-consumer.js --socket var/quillmere.sock --kind commit --collection app.bsky.feed.

'use strict';

const net = require('node:net');

// The service never sends a larger payload; a larger length means the stream is not ours.
const MAX_FRAME_BYTES = 4 * 1024 * 1024;
const KINDS = ['commit', 'identity', 'account', 'sync'];

function usage(message) {
  process.stderr.write(
      `quillmere-consumer: ${message}\n` +
      'usage: quillmere-consumer.js [--socket PATH] [--kind commit|identity|account|sync]... ' +
      '[--collection PREFIX]...\n');
  process.exit(2);
}

function parseArgs(argv) {
  const args = {socket: 'var/quillmere.sock', kinds: [], prefixes: []};
  for (let i = 0; i < argv.length; i += 2) {
    const value = argv[i + 1];
    if (value === undefined) usage(`${argv[i]} needs a value`);
    if (argv[i] === '--socket') {
      args.socket = value;
    } else if (argv[i] === '--kind') {
      if (!KINDS.includes(value)) usage(`--kind must be one of ${KINDS.join(', ')}`);
      args.kinds.push(value);
    } else if (argv[i] === '--collection') {
      args.prefixes.push(value);
    } else {
      usage(`unknown option ${argv[i]}`);
    }
  }
  return args;
}

// Identity and account events have no collection, so they never pass a --collection filter.
function wanted(event, {kinds, prefixes}) {
  if (kinds.length > 0 && !kinds.includes(event.kind)) return false;
  if (prefixes.length > 0) {
    return event.commit !== undefined &&
        prefixes.some((p) => event.commit.collection.startsWith(p));
  }
  return true;
}

function fail(message) {
  process.stderr.write(`quillmere-consumer: ${message}\n`);
  process.exit(1);
}

const args = parseArgs(process.argv.slice(2));
const sock = net.createConnection({path: args.socket});
let buf = Buffer.alloc(0);

sock.on('error', (err) => fail(`${args.socket}: ${err.message}`));
// The reader of the output has all it wanted; anything else on standard output is a failure.
process.stdout.on('error', (err) => {
  if (err.code === 'EPIPE') process.exit(0);
  fail(`standard output: ${err.message}`);
});
sock.on('data', (chunk) => {
  buf = buf.length === 0 ? chunk : Buffer.concat([buf, chunk]);
  let out = '';
  let pos = 0;
  while (buf.length - pos >= 4) {
    const length = buf.readUInt32LE(pos);
    if (length > MAX_FRAME_BYTES) fail(`frame of ${length} bytes exceeds the limit`);
    if (buf.length - pos - 4 < length) break;
    const payload = buf.toString('utf8', pos + 4, pos + 4 + length);
    pos += 4 + length;
    if (wanted(JSON.parse(payload), args)) out += payload + '\n';
  }
  buf = buf.subarray(pos);
  if (out.length > 0 && !process.stdout.write(out)) {
    sock.pause();
    process.stdout.once('drain', () => sock.resume());
  }
});
sock.on('end', () => {
  if (buf.length > 0) fail('connection closed in the middle of a frame');
  process.stderr.write('quillmere-consumer: the service closed the connection\n');
});
