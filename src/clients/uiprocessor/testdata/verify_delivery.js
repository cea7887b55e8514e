// The page's check of a signed delivery, with nothing but Node's own crypto: rebuild the signed
// message from the delivery's fields and payload, check the payload digest and verify the
// Ed25519 signature under the document's public key. Input: a JSON file of
// [{"version":2|3,"publicKey":"<base64>","delivery":{...}}, ...]. Prints one "ok" or "bad" a line.
'use strict';
const crypto = require('node:crypto');
const fs = require('node:fs');

function field(bytes) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(bytes.length);
  return Buffer.concat([len, bytes]);
}

function message(version, d, payload) {
  const text = (s) => Buffer.from(String(s), 'utf8');
  const digest = crypto.createHash('sha256').update(payload).digest('hex');
  const v = Buffer.alloc(2);
  v.writeUInt16BE(version);
  const parts = [Buffer.from('KIV-C3-SIGNED', 'utf8'), Buffer.from([0]), v];
  for (const f of [d.direction, d.contextId, d.processGeneration, d.contextGeneration, d.subscriptionGeneration,
                   d.endpoint, d.topic, d.topicSequence, d.deliveryId, d.command, d.method, d.requestNonce,
                   d.readNonce, digest]) {
    parts.push(field(text(f)));
  }
  const n = Buffer.alloc(8);
  n.writeBigUInt64BE(BigInt(payload.length));
  parts.push(n, payload);
  return Buffer.concat(parts);
}

for (const item of JSON.parse(fs.readFileSync(process.argv[2], 'utf8'))) {
  const d = item.delivery;
  const payload = Buffer.from(d.payloadBase64, 'base64');
  const key = crypto.createPublicKey({
    key: {kty: 'OKP', crv: 'Ed25519', x: Buffer.from(item.publicKey, 'base64').toString('base64url')},
    format: 'jwk',
  });
  const digestOk = crypto.createHash('sha256').update(payload).digest('hex') === d.payloadSha256 &&
                   payload.length === d.payloadLength;
  const signatureOk = crypto.verify(null, message(item.version, d, payload), key,
                                    Buffer.from(d.signatureBase64, 'base64'));
  console.log(digestOk && signatureOk ? 'ok' : 'bad');
}
