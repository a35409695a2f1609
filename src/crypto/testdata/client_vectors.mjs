// Generates client_vectors.txt with an implementation independent of ours:
// tweetnacl (box, Ed25519) and @noble/hashes (SHA-256), preimages laid out
// here from their byte tables. Run once by hand, never by the build:
//   cd /tmp/vec && npm install tweetnacl @noble/hashes
//   node client_vectors.mjs > client_vectors.txt
import nacl from 'tweetnacl';
import { sha256 } from '@noble/hashes/sha2.js';

const hex = (b) => Buffer.from(b).toString('hex');
const seq = (n, start) => Uint8Array.from({ length: n }, (_, i) => (start + i * 7) & 0xff);
const utf8 = (s) => new TextEncoder().encode(s);
const cat = (...parts) => {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let o = 0;
  for (const p of parts) { out.set(p, o); o += p.length; }
  return out;
};
const u32 = (v) => { const b = Buffer.alloc(4); b.writeUInt32LE(v); return new Uint8Array(b); };
const u64 = (v) => { const b = Buffer.alloc(8); b.writeBigUInt64LE(BigInt(v)); return new Uint8Array(b); };
const i64 = (v) => { const b = Buffer.alloc(8); b.writeBigInt64LE(BigInt(v)); return new Uint8Array(b); };
const f32 = (v) => { const b = Buffer.alloc(4); b.writeFloatLE(v); return new Uint8Array(b); };
const lines = [];
const put = (k, v) => lines.push(`${k}=${v}`);

// --- box: a WireDatum sealed from client to stage node
const clientSecret = seq(32, 1), nodeSecret = seq(32, 101), nonce = seq(24, 200);
const clientPub = nacl.box.keyPair.fromSecretKey(clientSecret).publicKey;
const nodePub = nacl.box.keyPair.fromSecretKey(nodeSecret).publicKey;
// tokens [1,2,3], seq 3, batch 1, targets [2,3,4], advantages [], old_logprobs [], weights [0.5,1,-2]
const datum = cat(u32(3), u32(1), u32(2), u32(3), u32(3), u32(1), u32(3), u32(2), u32(3), u32(4),
  u32(0), u32(0), u32(3), f32(0.5), f32(1), f32(-2));
put('box.client_secret', hex(clientSecret));
put('box.client_public', hex(clientPub));
put('box.node_secret', hex(nodeSecret));
put('box.node_public', hex(nodePub));
put('box.nonce', hex(nonce));
put('box.plaintext', hex(datum));
put('box.box', hex(nacl.box(datum, nonce, nodePub, clientSecret)));

// --- signed sample: preimage and Ed25519 signature
const fixed = (x) => {
  x = Math.fround(x);
  if (Number.isNaN(x)) return 9223372036854775806n;
  const p = x * 10000;
  const r = Math.sign(p) * Math.round(Math.abs(p));
  if (r >= 2 ** 63) return 9223372036854775807n;
  if (r <= -(2 ** 63)) return -9223372036854775808n;
  return BigInt(r);
};
const text64 = (s) => { const b = utf8(s); return cat(u64(b.length), b); };
const seed = seq(32, 33);
const kp = nacl.sign.keyPair.fromSeed(seed);
put('sample.seed', hex(seed));
put('sample.public', hex(kp.publicKey));
const samples = [
  { index: 0, tokens: [], logprobs: [], finish: 'length', rng: 0, weights: '' },
  { index: 3, tokens: [5, 70000, 4294967295], logprobs: [-1.5, 0.25, NaN, -0.00015, -Infinity, 1e30, -3.4e38],
    finish: 'stop', rng: 18446744073709551615n, weights: 'sha256:' + 'ab'.repeat(32) },
];
samples.forEach((s, i) => {
  const promptTokens = cat(...[7, 8, 9].map(u32));
  const ph = hex(sha256(promptTokens));
  const pre = cat(utf8('quorvane-signed-sample-v1'), u32(s.index), u64(s.tokens.length),
    ...s.tokens.map(u32), u64(s.logprobs.length), ...s.logprobs.map((x) => i64(fixed(x))),
    text64(s.finish), text64(ph), u64(s.rng), text64(s.weights));
  put(`sample${i}.fixed`, s.logprobs.map((x) => fixed(x).toString()).join(','));
  put(`sample${i}.prompt_hash`, ph);
  put(`sample${i}.preimage`, hex(pre));
  put(`sample${i}.signature`, hex(nacl.sign.detached(pre, kp.secretKey)));
});
put('prompt_hash.empty', hex(sha256(new Uint8Array(0))));
put('prompt_hash.one', hex(sha256(u32(1))));

// --- VEP-413 signing digest and a signature over it
const vep = (message, n, recipient, callback) => sha256(cat(u32(2147484061), text32(message), n,
  text32(recipient), callback === undefined ? Uint8Array.of(0) : cat(Uint8Array.of(1), text32(callback))));
function text32(s) { const b = utf8(s); return cat(u32(b.length), b); }
const vnonce = seq(32, 5);
put('vep413.nonce', hex(vnonce));
const d1 = vep('Sign in to QuorVane', vnonce, 'coord.example', undefined);
put('vep413.digest', hex(d1));
put('vep413.digest_callback', hex(vep('Sign in to QuorVane', vnonce, 'coord.example', 'https://cb.example/x')));
put('vep413.signature', hex(nacl.sign.detached(d1, kp.secretKey)));

// --- app link
const linkNonce = seq(32, 77), appKey = seq(32, 150);
const codeDigest = sha256(cat(utf8('quorvane-app-link-code/v0'), linkNonce, appKey));
const h8 = hex(codeDigest.slice(0, 4)).toUpperCase();
put('app.nonce', hex(linkNonce));
put('app.public', hex(appKey));
put('app.code', h8.slice(0, 4) + '-' + h8.slice(4));
put('app.link_nonce', hex(sha256(cat(utf8('quorvane-app-link/v0'), utf8('api.quorvane.test'), linkNonce, appKey, utf8('alice.vyre')))));
put('app.offer_nonce', hex(sha256(cat(utf8('quorvane-app-offer/v0'), utf8('api.quorvane.test'), linkNonce, utf8('alice.vyre')))));

// --- publishing nonces
const content = seq(32, 9);
const modelPre = cat(utf8('quorvane:publish-model-owner-proof:v2'), content, u64(7), Uint8Array.of(1),
  i64(1000), i64(250), i64(4000), text32('s3://bucket/w'), text32('tiny-chat'));
put('publish.content_hash', hex(content));
put('publish.model_preimage_len', modelPre.length);
put('publish.model_nonce', hex(sha256(modelPre)));
const envPre = cat(utf8('quorvane:publish-env-owner-proof:v1'), content, u64(3), Uint8Array.of(0), i64(5), i64(-1 + 2));
put('publish.env_nonce', hex(sha256(envPre)));
const depPre = cat(utf8('brambla/deprecate-env/v2'), content, u64(3), Uint8Array.of(1));
put('publish.deprecate_nonce', hex(sha256(depPre)));
console.log(lines.join('\n'));
