// A local event hub for the tests of the event hub client and input, on the AMQP 1.0 library
// rhea. It serves what the client uses: the put-token request on "$cbs" (the token is checked
// against the key given on the command line), partition links "<hub>/ConsumerGroups/<group>/
// Partitions/<id>" with their selector on the offset or the enqueue time, the position
// annotations on every event, and the partition-ids read request on "$management".
//
// Usage: node hub.js --hub NAME --key-name NAME --key KEY [--partitions N]
// It prints "port <n>" once it listens on 127.0.0.1. The test drives it with one JSON command a
// line on standard input and reads one JSON answer a line on standard output:
//   {"op":"send","partition":"0","body":"text"}  appends an event, hands it to open links
//   {"op":"detach","partition":"0"}              detaches that partition's links with an error
//   {"op":"stats"}                               counts of attaches, open links, tokens
'use strict';

const crypto = require('crypto');
const readline = require('readline');
const rhea = require('rhea');

function arg(name, fallback) {
  const i = process.argv.indexOf('--' + name);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

const hubName = arg('hub', 'hub');
const keyName = arg('key-name', 'key');
const key = arg('key', '');
const partitionCount = Number(arg('partitions', '2'));

const partitions = {};
for (let i = 0; i < partitionCount; i++) {
  partitions[String(i)] = {events: [], links: new Set(), attaches: 0};
}
const stats = {tokens: 0, rejected_tokens: 0, selectors: []};

// "SharedAccessSignature sr=..&sig=..&se=..&skn=..": true when made with our key and unexpired.
function tokenValid(token) {
  if (typeof token !== 'string' || !token.startsWith('SharedAccessSignature ')) return false;
  const fields = {};
  for (const part of token.slice('SharedAccessSignature '.length).split('&')) {
    const eq = part.indexOf('=');
    if (eq > 0) fields[part.slice(0, eq)] = part.slice(eq + 1);
  }
  if (!fields.sr || !fields.sig || !fields.se || !fields.skn) return false;
  if (decodeURIComponent(fields.skn) !== keyName) return false;
  if (Number(fields.se) * 1000 < Date.now()) return false;
  const expected =
      crypto.createHmac('sha256', key).update(fields.sr + '\n' + fields.se).digest('base64');
  return decodeURIComponent(fields.sig) === expected;
}

// The selector text of a link's filter, whatever the described form it was decoded into.
function selectorOf(filter) {
  if (!filter) return '';
  for (const name of Object.keys(filter)) {
    let v = filter[name];
    while (v && typeof v === 'object' && v.value !== undefined) v = v.value;
    if (typeof v === 'string') return v;
  }
  return '';
}

// The index of the first event after the selector's bound.
function startIndex(events, selector) {
  const m = /x-opt-(offset|enqueued-time)\s*>\s*'(-?\d*)'/.exec(selector);
  if (!m) return 0;
  const bound = Number(m[2]);
  for (let i = 0; i < events.length; i++) {
    const e = events[i];
    const v = m[1] === 'offset' ? Number(e.offset) : e.time;
    if (v > bound) return i;
  }
  return events.length;
}

function flush(link) {
  const p = partitions[link.partition];
  if (!p || !link.ready || link.is_closed()) return;
  while (link.next < p.events.length && link.sendable()) {
    const e = p.events[link.next++];
    link.send({
      body: rhea.message.data_section(Buffer.from(e.body, 'utf8')),
      message_annotations: {
        'x-opt-offset': e.offset,
        'x-opt-sequence-number': rhea.types.wrap_long(e.seq),
        'x-opt-enqueued-time': new Date(e.time),
      },
    });
  }
}

function reply(connection, request, status, description, body) {
  const target = request.reply_to;
  let out = null;
  connection.each_sender((s) => {
    if (s.target && s.target.address === target) out = s;
  });
  if (!out) return;
  out.send({
    correlation_id: request.message_id,
    application_properties: {'status-code': status, 'status-description': description},
    body: body,
  });
}

const container = rhea.create_container({id: 'mv-test-hub'});

container.on('sender_open', (ctx) => {
  const link = ctx.sender;
  const address = (link.source && link.source.address) || '';
  if (address === '$cbs' || address === '$management') return;
  const m = /^([^/]+)\/ConsumerGroups\/([^/]+)\/Partitions\/([^/]+)$/.exec(address);
  // The partition "late-refusal" is refused as a hub under load may refuse: its answering attach
  // (with no source) goes out at once, the detach with the reason a moment later.
  if (m && m[1] === hubName && m[3] === 'late-refusal') {
    setTimeout(() => {
      link.close({condition: 'amqp:not-found', description: 'no such entity: ' + address});
    }, 300);
    return;
  }
  if (!m || m[1] !== hubName || !partitions[m[3]]) {
    link.close({condition: 'amqp:not-found', description: 'no such entity: ' + address});
    return;
  }
  if (!ctx.connection.authorized) {
    link.close({condition: 'amqp:unauthorized-access', description: 'no token for ' + address});
    return;
  }
  // A granted link names its source in the attach that answers; a refused one (closed above)
  // answers with none.
  link.set_source({address: address});
  const p = partitions[m[3]];
  const selector = selectorOf(link.source.filter);
  stats.selectors.push(selector);
  link.partition = m[3];
  link.next = startIndex(p.events, selector);
  link.ready = false;
  p.attaches++;
  p.links.add(link);
});

// Proton closes the connection with "no such handle" when a transfer arrives before the attach
// that names its link, so events go out only once the link is sendable, on the next turn.
container.on('sendable', (ctx) => {
  const link = ctx.sender;
  if (link.partition === undefined) return;
  link.ready = true;
  setImmediate(() => flush(link));
});

function forget(link) {
  if (link.partition !== undefined) partitions[link.partition].links.delete(link);
}
container.on('sender_close', (ctx) => forget(ctx.sender));
container.on('connection_close', (ctx) => ctx.connection.each_sender(forget));
container.on('disconnected', (ctx) => ctx.connection.each_sender(forget));

container.on('message', (ctx) => {
  const msg = ctx.message;
  const address = ctx.receiver.target && ctx.receiver.target.address;
  const props = msg.application_properties || {};
  if (address === '$cbs') {
    if (props.operation === 'put-token' && tokenValid(msg.body)) {
      stats.tokens++;
      ctx.connection.authorized = true;
      reply(ctx.connection, msg, 200, 'OK');
    } else {
      stats.rejected_tokens++;
      reply(ctx.connection, msg, 401, 'Unauthorized');
    }
  } else if (address === '$management') {
    if (props.operation !== 'READ' || !tokenValid(props.security_token)) {
      reply(ctx.connection, msg, 401, 'Unauthorized');
    } else {
      reply(ctx.connection, msg, 200, 'OK', {
        name: hubName,
        partition_ids: Object.keys(partitions),
        partition_count: rhea.types.wrap_int(partitionCount),
      });
    }
  }
});

const server = container.listen({host: '127.0.0.1', port: 0});
server.on('listening', () => process.stdout.write('port ' + server.address().port + '\n'));

function answer(obj) {
  process.stdout.write(JSON.stringify(obj) + '\n');
}

readline.createInterface({input: process.stdin}).on('line', (line) => {
  let cmd;
  try {
    cmd = JSON.parse(line);
  } catch (e) {
    answer({ok: false, error: 'not JSON'});
    return;
  }
  const p = partitions[cmd.partition];
  if (cmd.op === 'send' && p) {
    const seq = p.events.length;
    const e = {offset: String(seq * 100 + 7), seq: seq, time: Date.now(), body: cmd.body};
    p.events.push(e);
    for (const link of p.links) flush(link);
    answer({ok: true, offset: e.offset, seq: seq});
  } else if (cmd.op === 'detach' && p) {
    const links = Array.from(p.links);
    for (const link of links) {
      link.close({condition: 'amqp:link:detach-forced', description: 'detached by the test'});
      p.links.delete(link);
    }
    answer({ok: true, detached: links.length});
  } else if (cmd.op === 'stats') {
    const attaches = {};
    const open = {};
    for (const id of Object.keys(partitions)) {
      attaches[id] = partitions[id].attaches;
      open[id] = partitions[id].links.size;
    }
    answer({ok: true, attaches: attaches, open: open, tokens: stats.tokens,
            rejected_tokens: stats.rejected_tokens, selectors: stats.selectors});
  } else {
    answer({ok: false, error: 'unknown command'});
  }
});
process.stdin.on('end', () => process.exit(0));
