'use strict';
// Seals and hashes pieces of a file off the page's thread: several of these
// keep a phone's cores busy while the link carries the piece before. A
// sealed piece leaves as a Blob made here: the copy into the browser's blob
// store is then one more worker's job, not a pause of the page's thread
// between two uploads, and the buffer it was sealed in serves the next.
// Pieces for the upload socket leave as the buffer itself.
importScripts('/nacl-fast.min.js', '/seal.js');

let scratch = null;

self.onmessage = async (event) => {
  const job = event.data;
  try {
    const bytes = new Uint8Array(await job.blob.arrayBuffer());
    if (job.kind === 'hash') {
      const digest = nacl.hash(bytes);
      self.postMessage({ tag: job.tag, digest: digest }, [digest.buffer]);
      return;
    }
    const room = bytes.length + 72 + 16 * 1024;
    if (job.into === 'buffer') {
      // For the upload socket: sealed into a buffer that goes to the page
      // whole (moved, not copied) and comes back with the next piece once
      // the socket has taken its bytes.
      const given = job.buffer && job.buffer.byteLength >= room ? new Uint8Array(job.buffer) : new Uint8Array(room);
      const sealed = self.pirveSeal(job.key, job.publicKey, job.header, bytes, given);
      self.postMessage({ tag: job.tag, buffer: given.buffer, length: sealed.length }, [given.buffer]);
      return;
    }
    // Room for the largest piece and its header, kept from piece to piece.
    if (!scratch || scratch.length < room) scratch = new Uint8Array(room);
    const body = new Blob([self.pirveSeal(job.key, job.publicKey, job.header, bytes, scratch)]);
    self.postMessage({ tag: job.tag, body: body });
  } catch (error) {
    self.postMessage({ tag: job.tag, error: String(error) });
  }
};
