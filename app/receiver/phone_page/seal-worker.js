'use strict';
// Seals and hashes pieces of a file off the page's thread: several of these
// keep a phone's cores busy while the link carries the piece before.
importScripts('/nacl-fast.min.js', '/seal.js');

self.onmessage = async (event) => {
  const job = event.data;
  try {
    const bytes = new Uint8Array(await job.blob.arrayBuffer());
    if (job.kind === 'hash') {
      const digest = nacl.hash(bytes);
      self.postMessage({ tag: job.tag, digest: digest }, [digest.buffer]);
      return;
    }
    const body = self.pirveSeal(job.key, job.publicKey, job.header, bytes);
    self.postMessage({ tag: job.tag, body: body }, [body.buffer]);
  } catch (error) {
    self.postMessage({ tag: job.tag, error: String(error) });
  }
};
