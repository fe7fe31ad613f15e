'use strict';
// The phone page's request sealing, shared by the page and its workers: the
// request as the television reads it is page key | nonce | box of (header
// length | header JSON | data), the box NaCl's secretbox under the key
// nacl.box.before derives. The request is laid out in the one buffer that is
// sent and sealed where it lies: NaCl's 32 leading zeros sit just before the
// plain text, at the nonce's end, and secretbox reads each block before it
// writes it, so a piece of file is copied once, into that buffer.
// `scratch`, when large enough, is that buffer (a worker keeps one for all
// its pieces: a fresh 4 MiB buffer a piece costs the phone page faults and
// zeroing); the answer is a view of it, good until the next seal.
self.pirveSeal = function (key, publicKey, header, data, scratch) {
  const head = new TextEncoder().encode(JSON.stringify(header));
  const dataLength = data ? data.length : 0;
  const plainLength = 4 + head.length + dataLength;
  const length = 56 + 16 + plainLength;
  const out = scratch && scratch.length >= length ? scratch.subarray(0, length) : new Uint8Array(length);
  out.fill(0, 40, 72);
  new DataView(out.buffer, out.byteOffset).setUint32(72, head.length);
  out.set(head, 76);
  if (data) out.set(data, 76 + head.length);
  const nonce = nacl.randomBytes(24);
  const box = out.subarray(40);
  // The box's first 16 bytes are NaCl's zeros; they land where the nonce
  // goes and are overwritten by it after sealing.
  if (nacl.lowlevel.crypto_secretbox(box, box, box.length, nonce, key) !== 0) throw new Error('seal');
  out.set(publicKey, 0);
  out.set(nonce, 32);
  return out;
};
