'use strict';
// Seals and hashes pieces of a file off the page's thread: several of these
// keep a phone's cores busy while the link carries the piece before. A
// sealed piece leaves as a Blob made here: the copy into the browser's blob
// store is then one more worker's job, not a pause of the page's thread
// between two uploads, and the buffer it was sealed in serves the next.
// Pieces for the upload socket leave as the buffer itself.
importScripts('/nacl-fast.min.js', '/seal.js');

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

// A piece of `job` read into `given` (or a new buffer when too small),
// laid out for sealing: resolves with the request, its data in place.
async function readPiece(job, given) {
  const laid = self.pirveLayout(job.header, job.blob.size, given);
  const start = laid.out.byteOffset;
  const length = laid.out.length;
  const buffer = laid.data.length ? await readInto(job.blob, laid.data) : laid.out.buffer;
  return new Uint8Array(buffer, start, length);
}

// Buffers for pieces that leave as Blobs: the Blob holds a copy, so the
// buffer serves another piece at once.
const scratches = [];

// Lets the messages that came while a piece was sealing start their reads
// before the next seal takes the thread.
function pause() {
  return new Promise((resolve) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => resolve();
    channel.port2.postMessage(null);
  });
}

// The page gives a worker its next pieces before it is done with the one it
// seals: each is read from the file as soon as it arrives (in the browser's
// own threads, while this one seals), and sealed in turn.
let turn = Promise.resolve();

self.onmessage = (event) => {
  const job = event.data;
  const room = job.blob.size + 72 + 16 * 1024;
  let reading;
  let scratch = null;
  if (job.kind === 'hash') {
    reading = job.blob.arrayBuffer();
  } else if (job.into === 'buffer') {
    // For the upload socket: sealed into a buffer that goes to the page
    // whole (moved, not copied) and comes back with the next piece once
    // the socket has taken its bytes.
    const given = job.buffer && job.buffer.byteLength >= room ? new Uint8Array(job.buffer) : new Uint8Array(room);
    reading = readPiece(job, given);
  } else {
    // Room for the largest piece and its header, kept from piece to piece.
    scratch = scratches.pop();
    if (!scratch || scratch.length < room) scratch = new Uint8Array(room);
    reading = readPiece(job, scratch);
  }
  reading.catch(() => {}); // answered in its turn
  turn = turn.then(async () => {
    try {
      const read = await reading;
      await pause();
      if (job.kind === 'hash') {
        const digest = nacl.hash(new Uint8Array(read));
        self.postMessage({ tag: job.tag, digest: digest }, [digest.buffer]);
        return;
      }
      const sealed = self.pirveSealLaid(job.key, job.publicKey, read);
      if (job.into === 'buffer') {
        self.postMessage({ tag: job.tag, buffer: sealed.buffer, length: sealed.length }, [sealed.buffer]);
        return;
      }
      const body = new Blob([sealed]);
      scratches.push(new Uint8Array(sealed.buffer));
      self.postMessage({ tag: job.tag, body: body });
    } catch (error) {
      self.postMessage({ tag: job.tag, error: String(error) });
    }
  });
};
