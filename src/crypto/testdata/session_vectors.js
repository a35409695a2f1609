// Known-answer values for the tensor-session handshake and the serve-session
// edge key, computed with Node's own crypto (X25519, HKDF-SHA256,
// ChaCha20-Poly1305) as a second implementation. Run: node session_vectors.js
'use strict';
const crypto = require('crypto');

const fill = (b, n = 32) => Buffer.alloc(n, b);
const priv = (raw) => crypto.createPrivateKey({
  key: Buffer.concat([Buffer.from('302e020100300506032b656e04220420', 'hex'), raw]),
  format: 'der', type: 'pkcs8'});
const pubOf = (raw) => crypto.createPublicKey(priv(raw)).export({format: 'der', type: 'spki'}).subarray(12);
const pub = (raw) => crypto.createPublicKey({
  key: Buffer.concat([Buffer.from('302a300506032b656e032100', 'hex'), raw]), format: 'der', type: 'spki'});
const dh = (secret, peerPub) => crypto.diffieHellman({privateKey: priv(secret), publicKey: pub(peerPub)});
const hkdf = (salt, ikm, info, n) => Buffer.from(crypto.hkdfSync('sha256', ikm, salt, info, n));
const seal = (key, nonce, aad, pt) => {
  const c = crypto.createCipheriv('chacha20-poly1305', key, nonce, {authTagLength: 16});
  c.setAAD(aad);
  return Buffer.concat([c.update(pt), c.final(), c.getAuthTag()]);
};
const le = (v, n) => { const b = Buffer.alloc(n); b.writeBigUInt64LE(BigInt(v), 0); return b; };
const le64 = (v) => le(v, 8);
const le32 = (v) => { const b = Buffer.alloc(4); b.writeUInt32LE(v, 0); return b; };

// Tensor session between A (static 0x11.., ephemeral 0x33..) and B (static
// 0x22.., ephemeral 0x44..), context = 16 bytes 0x55 then epoch 7.
{
  const sA = fill(0x11), sB = fill(0x22), eA = fill(0x33), eB = fill(0x44);
  const SA = pubOf(sA), SB = pubOf(sB), EA = pubOf(eA), EB = pubOf(eB);
  const ctx = Buffer.concat([fill(0x55, 16), le64(7)]);
  const aIsLow = Buffer.compare(SA, SB) < 0;
  const [sL, eL, SL, EL, sH, eH, SH, EH] =
      aIsLow ? [sA, eA, SA, EA, sB, eB, SB, EB] : [sB, eB, SB, EB, sA, eA, SA, EA];
  const ikm = Buffer.concat([dh(eL, EH), dh(sL, EH), dh(eL, SH)]);
  const okm = hkdf(Buffer.from('quorvane-tensor-session/v1'), ikm,
                   Buffer.concat([SL, SH, EL, EH, ctx]), 64);
  const lowToHigh = okm.subarray(0, 32), highToLow = okm.subarray(32);
  const aSend = aIsLow ? lowToHigh : highToLow;
  const aRecv = aIsLow ? highToLow : lowToHigh;
  const frame0 = seal(aSend, Buffer.alloc(12), Buffer.from('aad'), Buffer.from('tensor'));
  console.log('tensor a_is_low', aIsLow);
  console.log('tensor a_send', aSend.toString('hex'));
  console.log('tensor a_recv', aRecv.toString('hex'));
  console.log('tensor frame0', frame0.toString('hex'));
}

// Serve edge from S (0x11..) to R (0x22..) with ephemeral 0x66.., edge job
// 16 bytes 0x77, epoch 9, stages 1 -> 2; a frame on lane 4, counter 0.
{
  const s = fill(0x11), r = fill(0x22), e = fill(0x66);
  const S = pubOf(s), R = pubOf(r), E = pubOf(e);
  const edge = Buffer.concat([fill(0x77, 16), le64(9), le32(1), le32(2)]);
  const key = hkdf(Buffer.from('quorvane-serve-session/v1'), Buffer.concat([dh(e, R), dh(s, R)]),
                   Buffer.concat([S, R, E, edge]), 32);
  const nonce = Buffer.concat([Buffer.from([4, 0, 0, 0]), le64(0)]);
  console.log('serve key', key.toString('hex'));
  console.log('serve frame', seal(key, nonce, Buffer.from('r'), Buffer.from('tokens')).toString('hex'));
}
