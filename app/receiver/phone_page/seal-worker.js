'use strict';
// Seals and hashes pieces of a file off the page's thread: several of these
// keep a phone's cores busy while the link carries the piece before. A
// sealed piece leaves as a Blob made here: the copy into the browser's blob
// store is then one more worker's job, not a pause of the page's thread
// between two uploads, and the buffer it was sealed in serves the next.
// Pieces for the upload socket leave as the buffer itself.
importScripts('/nacl-fast.min.js', '/seal.js');

let scratch = null;

// Reads a piece of file straight into `view`, where it is sealed: no
// buffer of its own a piece (4 MiB of page faults and zeroing) and no copy
// out of it. Resolves with the buffer that now holds `view`'s bytes (a
// reader takes the buffer it fills and gives it back as another object).
async function readInto(blob, view) {
  let reader = null;
  try {
    reader = blob.stream().getReader({ mode: 'byob' });
  } catch (e) {
    // A browser whose file streams are not byte streams: one copy more.
    view.set(new Uint8Array(await blob.arrayBuffer()));
    return view.buffer;
  }
  // Taken now: once read into, `view` is a view of a buffer given away.
  const start = view.byteOffset;
  const length = view.length;
  let buffer = view.buffer;
  let at = 0;
  while (at < length) {
    const { done, value } = await reader.read(new Uint8Array(buffer, start + at, length - at));
    if (done) break;
    buffer = value.buffer;
    at += value.length;
  }
  reader.releaseLock();
  if (at !== length) throw new Error('the file changed while it was read');
  return buffer;
}

// The piece of `job` sealed into `given` (or a new buffer when too small).
async function sealPiece(job, given) {
  const laid = self.pirveLayout(job.header, job.blob.size, given);
  const start = laid.out.byteOffset;
  const length = laid.out.length;
  const buffer = laid.data.length ? await readInto(job.blob, laid.data) : laid.out.buffer;
  const out = new Uint8Array(buffer, start, length);
  self.pirveSealLaid(job.key, job.publicKey, out);
  return out;
}

self.onmessage = async (event) => {
  const job = event.data;
  try {
    if (job.kind === 'hash') {
      const digest = nacl.hash(new Uint8Array(await job.blob.arrayBuffer()));
      self.postMessage({ tag: job.tag, digest: digest }, [digest.buffer]);
      return;
    }
    const room = job.blob.size + 72 + 16 * 1024;
    if (job.into === 'buffer') {
      // For the upload socket: sealed into a buffer that goes to the page
      // whole (moved, not copied) and comes back with the next piece once
      // the socket has taken its bytes.
      const given = job.buffer && job.buffer.byteLength >= room ? new Uint8Array(job.buffer) : new Uint8Array(room);
      const sealed = await sealPiece(job, given);
      self.postMessage({ tag: job.tag, buffer: sealed.buffer, length: sealed.length }, [sealed.buffer]);
      return;
    }
    // Room for the largest piece and its header, kept from piece to piece.
    if (!scratch || scratch.length < room) scratch = new Uint8Array(room);
    const sealed = await sealPiece(job, scratch);
    scratch = new Uint8Array(sealed.buffer);
    self.postMessage({ tag: job.tag, body: new Blob([sealed]) });
  } catch (error) {
    self.postMessage({ tag: job.tag, error: String(error) });
  }
};
