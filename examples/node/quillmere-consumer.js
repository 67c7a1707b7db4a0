#!/usr/bin/env node
// A minimal quillmere-translator consumer for Node.js, without dependencies.
//
// Connects to the service's Unix socket, sends the filter given by --kind, --collection and --did
// (when any is given), reads the length-prefixed frames (a 4-byte little-endian payload length,
// then that many bytes of UTF-8 JSON) and prints each event, one JSON line each, exactly as the
// service sent it.
//
// The filter is one frame the other way, framed the same: {"collections": [...], "dids": [...],
// "kinds": [...]}, each field present only when its option is. The service filters the events
// for this consumer, so the others never cross the socket, and answers with one frame that marks
// the switch: {"kind":"filter",...} once the filter is in force, {"kind":"error","error":"..."}
// when it refuses it (this consumer then exits with status 1). Events that arrive before the
// answer were sent before the filter took effect; this consumer filters those itself.
//
// When the service goes away (it closes the socket on shutdown, or drops a subscriber that
// stalls), this consumer exits with status 0; run it under a supervisor, or in a loop, to
// reconnect. Events sent while it is away are not replayed to it: the socket carries live events
// only. While standard output cannot keep up, it stops reading the socket, so the service sees a
// slow subscriber rather than this process buffering without bound. When the reader of its output
// goes away (piped into `head`, say), it exits quietly with status 0.
//
//   node quillmere-consumer.js --socket var/quillmere.sock --kind commit --collection 'app.bsky.feed.*'

'use strict';

const net = require('node:net');

// The service never sends a larger payload; a larger length means the stream is not ours.
const MAX_FRAME_BYTES = 4 * 1024 * 1024;
const KINDS = ['commit', 'identity', 'account', 'sync'];

function usage(message) {
  process.stderr.write(
      `quillmere-consumer: ${message}\n` +
      'usage: quillmere-consumer.js [--socket PATH] [--kind commit|identity|account|sync]... ' +
      '[--collection NSID|PREFIX.*]... [--did DID]...\n');
  process.exit(2);
}

function parseArgs(argv) {
  const args = {socket: 'var/quillmere.sock', kinds: [], collections: [], dids: []};
  for (let i = 0; i < argv.length; i += 2) {
    const value = argv[i + 1];
    if (value === undefined) usage(`${argv[i]} needs a value`);
    if (argv[i] === '--socket') {
      args.socket = value;
    } else if (argv[i] === '--kind') {
      if (!KINDS.includes(value)) usage(`--kind must be one of ${KINDS.join(', ')}`);
      args.kinds.push(value);
    } else if (argv[i] === '--collection') {
      args.collections.push(value);
    } else if (argv[i] === '--did') {
      args.dids.push(value);
    } else {
      usage(`unknown option ${argv[i]}`);
    }
  }
  return args;
}

// The filter frame's object: only the fields whose options were given.
function filterOf({kinds, collections, dids}) {
  const filter = {};
  if (collections.length > 0) filter.collections = collections;
  if (dids.length > 0) filter.dids = dids;
  if (kinds.length > 0) filter.kinds = kinds;
  return filter;
}

// Whether `event` passes `filter` as the service decides it: collections restrict commits only
// ("x.*" takes every collection under x), DIDs and kinds every event.
function wanted(event, filter) {
  if (filter.kinds && !filter.kinds.includes(event.kind)) return false;
  if (filter.dids && !filter.dids.includes(event.did)) return false;
  if (filter.collections && event.kind === 'commit') {
    const collection = event.commit.collection;
    return filter.collections.some((c) => collection === c ||
        (c.endsWith('.*') && collection.startsWith(c.slice(0, -1))));
  }
  return true;
}

// `payload` as one frame: its length, 4 bytes little-endian, then the bytes.
function frame(payload) {
  const length = Buffer.alloc(4);
  length.writeUInt32LE(payload.length);
  return Buffer.concat([length, payload]);
}

function fail(message) {
  process.stderr.write(`quillmere-consumer: ${message}\n`);
  process.exit(1);
}

const args = parseArgs(process.argv.slice(2));
const filter = filterOf(args);
let answered = Object.keys(filter).length === 0;  // without a filter there is no answer to wait for
const sock = net.createConnection({path: args.socket});
let buf = Buffer.alloc(0);

sock.on('connect', () => {
  if (!answered) sock.write(frame(Buffer.from(JSON.stringify(filter))));
});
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
    if (!answered) {
      const event = JSON.parse(payload);
      if (event.kind === 'error') {
        process.stdout.write(out);
        fail(`the service refused the filter: ${event.error}`);
      }
      if (event.kind === 'filter') {
        answered = true;
        process.stderr.write(`quillmere-consumer: filter in force: ${payload}\n`);
        continue;
      }
      if (!wanted(event, filter)) continue;
    }
    out += payload + '\n';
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
