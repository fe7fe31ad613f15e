'use strict';
// The phone page's request sealing, shared by the page and its workers: the
// request as the television reads it is page key | nonce | box of (header
// length | header JSON | data), the box NaCl's secretbox under the key
// nacl.box.before derives. Sealed straight into the buffer that is sent, so
// that a piece of file is copied as few times as it can be.
self.pirveSeal = function (key, publicKey, header, data) {
  const head = new TextEncoder().encode(JSON.stringify(header));
  const dataLength = data ? data.length : 0;
  const plainLength = 4 + head.length + dataLength;
  const m = new Uint8Array(32 + plainLength); // NaCl's 32 leading zeros
  new DataView(m.buffer).setUint32(32, head.length);
  m.set(head, 36);
  if (data) m.set(data, 36 + head.length);
  const nonce = nacl.randomBytes(24);
  const out = new Uint8Array(56 + 16 + plainLength);
  // The box's first 16 bytes are NaCl's zeros; they land where the nonce
  // goes and are overwritten by it after sealing.
  if (nacl.lowlevel.crypto_secretbox(out.subarray(40), m, m.length, nonce, key) !== 0) throw new Error('seal');
  out.set(publicKey, 0);
  out.set(nonce, 32);
  return out;
};
