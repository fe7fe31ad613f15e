'use strict';
// Seals and hashes pieces of a file off the page's thread: several of these
// keep a phone's cores busy while the link carries the piece before. A
// sealed piece leaves as a Blob made here: the copy into the browser's blob
// store is then one more worker's job, not a pause of the page's thread
// between two uploads, and the buffer it was sealed in serves the next.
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
    // Room for the largest piece and its header, kept from piece to piece.
    if (!scratch || scratch.length < bytes.length + 72 + 16 * 1024) scratch = new Uint8Array(bytes.length + 72 + 16 * 1024);
    const body = new Blob([self.pirveSeal(job.key, job.publicKey, job.header, bytes, scratch)]);
    self.postMessage({ tag: job.tag, body: body });
  } catch (error) {
    self.postMessage({ tag: job.tag, error: String(error) });
  }
};
