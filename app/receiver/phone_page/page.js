'use strict';
// The phone page: pairs with the television by the key and secret in the QR
// code's fragment, then seals every request with NaCl (tweetnacl) under the
// key both sides derive. Files travel in pieces read with File.slice, over
// the television's upload socket when it opens (else one HTTP request a
// piece), while workers seal the next ones; a file the television
// already holds part of continues where its copy ends, once the page has
// shown (by a digest of the held prefix) that it is the same file.

(function () {
  const STORE = 'pirve_phone_v1';
  const PIECE = 4 * 1024 * 1024; // the television's bound for one piece
  const NAME_TRIES = 50;

  const $ = (id) => document.getElementById(id);
  const encoder = new TextEncoder();
  const decoder = new TextDecoder('utf-8', { fatal: true });

  // ---- small helpers ----------------------------------------------------------
  function b64url(bytes) {
    let text = '';
    for (let i = 0; i < bytes.length; i++) text += String.fromCharCode(bytes[i]);
    return btoa(text).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
  }
  function unb64url(text) {
    const plain = atob(text.replace(/-/g, '+').replace(/_/g, '/'));
    const out = new Uint8Array(plain.length);
    for (let i = 0; i < plain.length; i++) out[i] = plain.charCodeAt(i);
    return out;
  }
  function sleep(ms) { return new Promise((resolve) => setTimeout(resolve, ms)); }
  function size(bytes) {
    if (bytes < 1024 * 1024) return Math.max(1, Math.round(bytes / 1024)) + ' KB';
    if (bytes < 1024 * 1024 * 1024) return (bytes / 1024 / 1024).toFixed(1) + ' MB';
    return (bytes / 1024 / 1024 / 1024).toFixed(2) + ' GB';
  }
  function status(text, error) {
    const line = $('status');
    line.textContent = text;
    line.classList.toggle('error', !!error);
  }
  // A name the television tells apart from the others on its event line.
  function deviceName() {
    const ua = navigator.userAgent;
    if (/iPhone/.test(ua)) return 'iPhone';
    if (/iPad/.test(ua)) return 'iPad';
    const android = /Android[^;]*;\s*([^;)]+?)(?:\s+Build\/[^;)]*)?\)/.exec(ua);
    if (android && android[1] && android[1] !== 'K') return android[1].trim();
    if (/Android/.test(ua)) return 'Android telefon';
    return 'Tarayıcı';
  }

  class Refused extends Error {
    constructor(status, code) { super(code || ('HTTP ' + status)); this.status = status; this.code = code; }
  }
  class Cancelled extends Error {}

  // ---- the sealed channel -------------------------------------------------------
  class Channel {
    constructor(tvKey, keyPair) {
      this.keyPair = keyPair;
      this.key = nacl.box.before(tvKey, keyPair.secretKey);
      this.session = null;
      this.number = 0;
      this.pipe = null;
      this.noPipe = false;
    }

    seal(header, data) {
      return self.pirveSeal(this.key, this.keyPair.publicKey, header, data);
    }

    open(bytes) {
      const all = new Uint8Array(bytes);
      if (all.length < 40) throw new Error('short answer');
      const plain = nacl.secretbox.open(all.subarray(24), all.subarray(0, 24), this.key);
      if (!plain) throw new Error('answer not sealed');
      return JSON.parse(decoder.decode(plain));
    }

    // One request; `progress` follows the upload of its body. Resolves with
    // the opened answer, rejects with Refused for plain refusals.
    send(header, data, progress, abortable) {
      const id = b64url(nacl.randomBytes(12));
      return this.post(this.seal(Object.assign({ id: id }, header), data), id, progress, abortable);
    }

    post(body, id, progress, abortable) {
      return new Promise((resolve, reject) => {
        const xhr = new XMLHttpRequest();
        xhr.open('POST', '/api');
        xhr.responseType = 'arraybuffer';
        xhr.setRequestHeader('content-type', 'application/octet-stream');
        // Sent as a Blob: Chromium uploads an ArrayBuffer body about ten
        // times slower than the same bytes in a Blob (4 MiB: ~0.8 s against
        // ~0.08 s), which bounded the whole page. Pieces of file come as
        // Blobs already, made by the worker that sealed them.
        const payload = body instanceof Blob ? body : new Blob([body]);
        if (progress) xhr.upload.onprogress = (event) => progress(event.loaded, payload.size);
        xhr.onload = () => {
          if (xhr.status !== 200) {
            let code = null;
            try { code = JSON.parse(new TextDecoder().decode(xhr.response)).error; } catch (e) { /* plain */ }
            // Pieces sealed for a session the television dropped are sealed
            // again under a new one.
            if (code === 'unknown_session') this.session = null;
            reject(new Refused(xhr.status, code));
            return;
          }
          try {
            const answer = this.open(xhr.response);
            // An answer belongs to exactly this request.
            if (answer.id !== id) throw new Error('answer to another request');
            resolve(answer);
          } catch (error) { reject(error); }
        };
        xhr.onerror = () => reject(new Error('network'));
        xhr.onabort = () => reject(new Cancelled('cancelled'));
        if (abortable) abortable.xhr = xhr;
        xhr.send(payload);
      });
    }

    // A piece of file sealed ahead of its turn, by a worker: its header is
    // numbered now, in the order the pieces will be sent.
    // `buffered`: sealed into an ArrayBuffer for the upload socket, not a Blob.
    async prepare(header, blob, buffered) {
      if (!this.session) await this.hello();
      const id = b64url(nacl.randomBytes(12));
      const full = Object.assign({ id: id, s: this.session, n: ++this.number }, header);
      const job = { kind: 'seal', key: this.key, publicKey: this.keyPair.publicKey, header: full, blob: blob };
      if (!buffered) return { id: id, body: (await pool.run(job)).body };
      job.into = 'buffer';
      job.buffer = pool.spare.pop() || null;
      const reply = await pool.run(job, job.buffer ? [job.buffer] : []);
      if (reply.body) return { id: id, body: reply.body }; // sealed by the page itself
      return { id: id, body: new Uint8Array(reply.buffer, 0, reply.length), buffer: reply.buffer };
    }

    // The upload socket, opened when first needed; null where it cannot
    // open (then pieces go as HTTP requests for the rest of the visit).
    async uploadPipe() {
      if (this.noPipe || typeof WebSocket === 'undefined') return null;
      if (this.pipe && this.pipe.closed === null) return this.pipe;
      this.pipe = null;
      if (!this.session) await this.hello();
      try {
        this.pipe = await Pipe.open(this);
      } catch (error) {
        this.noPipe = true;
      }
      return this.pipe;
    }

    async hello() {
      const answer = await this.send({ op: 'hello' });
      this.session = answer.session;
      this.number = 0;
    }

    // A request of the session; a session the television no longer knows is
    // opened anew once.
    async call(header, data, progress, abortable) {
      for (let attempt = 0; ; attempt++) {
        if (!this.session) await this.hello();
        const numbered = Object.assign({ s: this.session, n: ++this.number }, header);
        try {
          return await this.send(numbered, data, progress, abortable);
        } catch (error) {
          if (error instanceof Refused && error.code === 'unknown_session' && attempt === 0) {
            this.session = null;
            continue;
          }
          if (error instanceof Refused && error.status === 503 && attempt < 20) {
            await sleep(300);
            continue;
          }
          throw error;
        }
      }
    }
  }

  // The upload socket: pieces of file as WebSocket messages, sealed like the
  // HTTP bodies, answered in order by sealed answers. Chromium hands such a
  // message to its network process directly, while an HTTP body is copied
  // into the browser's blob store first: that copy cost the phone more
  // processor than anything but the sealing. Its opening is a sealed request
  // of the session, carried in the address.
  class Pipe {
    static open(channel) {
      return new Promise((resolve, reject) => {
        const id = b64url(nacl.randomBytes(12));
        const request = channel.seal({ id: id, s: channel.session, n: ++channel.number, op: 'upload' });
        let socket = null;
        try {
          socket = new WebSocket('ws://' + location.host + '/ws?m=' + b64url(request));
        } catch (error) { reject(error); return; }
        socket.binaryType = 'arraybuffer';
        const timer = setTimeout(() => { socket.close(); reject(new Error('socket timeout')); }, 5000);
        socket.onmessage = (event) => {
          clearTimeout(timer);
          try {
            const answer = channel.open(event.data);
            if (answer.id !== id || !answer.ok) throw new Error('socket refused');
            resolve(new Pipe(channel, socket));
          } catch (error) { socket.close(); reject(error); }
        };
        socket.onclose = (event) => { clearTimeout(timer); reject(new Error(event.reason || 'socket closed')); };
      });
    }

    constructor(channel, socket) {
      this.socket = socket;
      this.waiting = [];
      this.closed = null;
      socket.onmessage = (event) => {
        const waiter = this.waiting.shift();
        if (!waiter) return;
        try {
          const answer = channel.open(event.data);
          if (answer.id !== waiter.id) throw new Error('answer to another request');
          waiter.resolve(answer);
        } catch (error) { waiter.reject(error); this.close(); }
      };
      socket.onclose = (event) => {
        this.closed = event.reason || 'closed';
        // A refusal other than a dropped session would come again.
        if (this.closed === 'unknown_session') channel.session = null;
        else if (event.reason) channel.noPipe = true;
        const error = new Error('socket ' + this.closed);
        for (const waiter of this.waiting.splice(0)) waiter.reject(error);
      };
    }

    // Resolves with the opened answer to this piece.
    send(bytes, id) {
      if (this.closed !== null) return Promise.reject(new Error('socket ' + this.closed));
      const answer = new Promise((resolve, reject) => this.waiting.push({ id: id, resolve: resolve, reject: reject }));
      this.socket.send(bytes);
      return answer;
    }

    close() { try { this.socket.close(); } catch (e) { /* closed */ } }
  }

  // Workers that seal and hash pieces; without workers (or if they fail to
  // start) the page does the same work itself.
  class Pool {
    constructor(size) {
      this.workers = [];
      this.idle = [];
      this.queue = [];
      this.waiting = new Map();
      this.tag = 0;
      this.spare = []; // buffers the upload socket is done with
      try {
        for (let i = 0; i < size; i++) {
          const worker = new Worker('/seal-worker.js');
          worker.onmessage = (event) => this.done(worker, event.data);
          worker.onerror = () => { this.broken = true; };
          this.workers.push(worker);
          this.idle.push(worker);
        }
      } catch (e) {
        this.workers = [];
        this.idle = [];
      }
    }
    size() { return Math.max(1, this.workers.length); }
    run(job, transfer) {
      if (!this.workers.length || this.broken) return this.inline(job);
      return new Promise((resolve, reject) => {
        job.tag = ++this.tag;
        this.waiting.set(job.tag, { resolve, reject });
        this.queue.push({ job: job, transfer: transfer || [] });
        this.next();
      });
    }
    next() {
      while (this.idle.length && this.queue.length) {
        const item = this.queue.shift();
        this.idle.pop().postMessage(item.job, item.transfer);
      }
    }
    done(worker, reply) {
      const waiter = this.waiting.get(reply.tag);
      this.waiting.delete(reply.tag);
      this.idle.push(worker);
      this.next();
      if (!waiter) return;
      if (reply.error) waiter.reject(new Error(reply.error));
      else waiter.resolve(reply);
    }
    async inline(job) {
      const bytes = new Uint8Array(await job.blob.arrayBuffer());
      if (job.kind === 'hash') return { digest: nacl.hash(bytes) };
      return { body: self.pirveSeal(job.key, job.publicKey, job.header, bytes) };
    }
  }
  // As many workers as cores (up to four): the page's own thread only waits
  // for the network meanwhile, and sealing is what bounds the upload.
  const pool = new Pool(Math.min(4, Math.max(1, navigator.hardwareConcurrency || 2)));

  let channel = null;

  function forget(message) {
    try { localStorage.removeItem(STORE); } catch (e) { /* nothing kept */ }
    channel = null;
    $('paired').hidden = true;
    $('scan').hidden = false;
    status(message || 'Televizyondaki QR kodunu tara.', true);
  }

  function isGone(error) {
    return error instanceof Refused && (error.code === 'unknown_phone' || error.code === 'not_sealed');
  }

  async function connect() {
    const fragment = location.hash.slice(1);
    if (fragment) {
      // The secret is spent once used: it leaves the address bar and history.
      history.replaceState(null, '', location.pathname);
      const parts = fragment.split('.');
      try {
        const tvKey = unb64url(parts[0]);
        const secret = parts[1];
        if (tvKey.length !== 32 || !secret) throw new Error('bad code');
        const keyPair = nacl.box.keyPair();
        const candidate = new Channel(tvKey, keyPair);
        const answer = await candidate.send({ op: 'pair', secret: secret, name: deviceName() });
        candidate.session = answer.session;
        try {
          localStorage.setItem(STORE, JSON.stringify({
            tv: b64url(tvKey), publicKey: b64url(keyPair.publicKey), secretKey: b64url(keyPair.secretKey),
          }));
        } catch (e) {
          // A private window may keep nothing: this visit works all the same.
        }
        channel = candidate;
      } catch (error) {
        if (error instanceof Refused && error.code === 'secret_invalid')
          return forget('Bu QR kodu kullanılmış. Televizyondaki güncel kodu tara.');
        if (error instanceof Refused) return forget('Eşleşme reddedildi. Kodu yeniden tara.');
        status('Televizyona ulaşılamadı. Aynı Wi‑Fi ağında mısın?', true);
        return;
      }
    } else {
      let stored = null;
      try { stored = localStorage.getItem(STORE); } catch (e) { /* nothing kept */ }
      if (!stored) return forget('Televizyondaki QR kodunu tara.');
      try {
        const s = JSON.parse(stored);
        channel = new Channel(unb64url(s.tv), { publicKey: unb64url(s.publicKey), secretKey: unb64url(s.secretKey) });
        await channel.hello();
      } catch (error) {
        if (isGone(error) || error instanceof SyntaxError)
          return forget('Televizyon yeniden başlatılmış. QR kodunu yeniden tara.');
        status('Televizyona ulaşılamadı. Aynı Wi‑Fi ağında mısın?', true);
        return;
      }
    }
    $('scan').hidden = true;
    $('paired').hidden = false;
    status('Televizyona bağlı');
  }

  // ---- files --------------------------------------------------------------------
  function candidateName(name, index) {
    if (index === 1) return name;
    const dot = name.lastIndexOf('.');
    return dot > 0 ? name.slice(0, dot) + ' (' + index + ')' + name.slice(dot) : name + ' (' + index + ')';
  }

  // The digest the television compares: SHA-512 over the SHA-512s of the
  // prefix's pieces, read one piece at a time.
  async function prefixDigest(file, held, job) {
    const pieces = [];
    for (let at = 0; at < held; at += PIECE)
      pieces.push(pool.run({ kind: 'hash', blob: file.slice(at, Math.min(held, at + PIECE)) }));
    const digests = new Uint8Array(pieces.length * 64);
    for (let i = 0; i < pieces.length; i++) {
      if (job.cancelled) throw new Cancelled('cancelled');
      digests.set((await pieces[i]).digest, i * 64);
    }
    return b64url(nacl.hash(digests));
  }

  // Where this file goes and from which byte: its own name when free or
  // holding the start of this very file, else the next free "name (n).ext".
  // A different file is never written over.
  async function placeFor(entry, job) {
    const file = entry.file;
    if (entry.place) {
      const again = await channel.call({ op: 'head', name: entry.place.name });
      if (again.writable && again.held === entry.place.offset) return entry.place;
    }
    for (let index = 1; index <= NAME_TRIES; index++) {
      const name = candidateName(file.name, index);
      const head = await channel.call({ op: 'head', name: name });
      if (!head.writable) continue;
      if (head.held === 0) return { name: name, offset: 0 };
      if (head.held > file.size) continue;
      entry.setState('Karşılaştırılıyor…');
      const digest = await prefixDigest(file, head.held, job);
      const check = await channel.call({ op: 'check', name: name, held: head.held, digest: digest });
      if (check.same) return { name: name, offset: head.held };
    }
    throw new Error('Boş bir ad bulunamadı');
  }

  async function sendFile(entry, job) {
    const file = entry.file;
    entry.place = await placeFor(entry, job);
    let offset = entry.place.offset;
    entry.confirmed = offset;
    job.update();
    if (offset === file.size && file.size > 0) return 'already';
    const pipe = await channel.uploadPipe();
    if (pipe) return sendOverPipe(entry, job, pipe, offset);
    // Workers seal the next pieces while the current one travels, so both
    // the processors and the link stay busy; pieces go out in order.
    const depth = pool.size() + 1;
    const ahead = [];
    let planned = offset;
    let first = true;
    const plan = () => {
      while (ahead.length < depth && (planned < file.size || first)) {
        const at = planned;
        const end = Math.min(file.size, at + PIECE);
        const header = { op: 'file', name: entry.place.name, offset: at, total: file.size };
        const sealed = channel.prepare(header, file.slice(at, end));
        sealed.catch(() => {}); // waited for in turn; a failure shows there
        ahead.push({ sealed: sealed, length: end - at });
        planned = end;
        first = false;
      }
    };
    do {
      if (job.cancelled) throw new Cancelled('cancelled');
      plan();
      const piece = ahead.shift();
      const sealed = await piece.sealed;
      const answer = await channel.post(sealed.body, sealed.id,
        (loaded, total) => { entry.inFlight = Math.min(piece.length, Math.round(piece.length * loaded / total)); job.update(); },
        job);
      entry.inFlight = 0;
      offset = confirmed(entry, job, answer);
    } while (offset < file.size);
    return 'sent';
  }

  // The television's answer to one piece: how far its copy now reaches, or
  // why not (a copy that is not where the piece assumed: ask again).
  function confirmed(entry, job, answer) {
    if (answer.error) {
      if (answer.error === 'offset_mismatch') { entry.place = null; throw new Error('retry'); }
      throw new Error(answer.message || answer.error);
    }
    entry.confirmed = answer.bytes;
    entry.place = { name: entry.place.name, offset: answer.bytes };
    job.update();
    return answer.bytes;
  }

  // The same pieces over the upload socket: two on their way (one on the
  // link while the television writes the other), the next ones sealing.
  async function sendOverPipe(entry, job, pipe, offset) {
    const file = entry.file;
    const ahead = [];
    const sent = [];
    let planned = offset;
    let first = true;
    const plan = () => {
      while (ahead.length < pool.size() + 1 && (planned < file.size || first)) {
        const at = planned;
        const end = Math.min(file.size, at + PIECE);
        const header = { op: 'file', name: entry.place.name, offset: at, total: file.size };
        const sealed = channel.prepare(header, file.slice(at, end), true);
        sealed.catch(() => {});
        ahead.push({ sealed: sealed, length: end - at });
        planned = end;
        first = false;
      }
    };
    job.xhr = { abort: () => pipe.close() };
    try {
      do {
        if (job.cancelled) throw new Cancelled('cancelled');
        plan();
        while (sent.length < 2 && ahead.length) {
          const piece = ahead.shift();
          const sealed = await piece.sealed;
          const answer = pipe.send(sealed.body, sealed.id);
          answer.catch(() => {});
          // The socket has taken a copy: the buffer seals another piece.
          if (sealed.buffer) pool.spare.push(sealed.buffer);
          sent.push({ answer: answer, length: piece.length });
          plan();
        }
        const answer = await sent.shift().answer;
        offset = confirmed(entry, job, answer);
      } while (offset < file.size);
    } finally {
      job.xhr = null;
    }
    return 'sent';
  }

  let job = null;

  function makeEntry(file, list) {
    const item = document.createElement('li');
    item.innerHTML = '<div class="name"><b></b><span class="state"></span></div><div class="bar"><div></div></div>';
    item.querySelector('b').textContent = file.name;
    list.appendChild(item);
    const entry = {
      file: file, confirmed: 0, inFlight: 0, place: null,
      setState(text, kind) {
        item.querySelector('.state').textContent = text;
        item.className = kind || '';
      },
      draw() {
        const done = file.size ? (entry.confirmed + entry.inFlight) / file.size : 1;
        item.querySelector('.bar > div').style.width = (100 * Math.min(1, done)).toFixed(1) + '%';
      },
    };
    entry.setState('Bekliyor');
    return entry;
  }

  async function sendFiles(files) {
    if (!channel || !files.length) return;
    if (job) { status('Önce süren gönderimi bitir ya da iptal et.', true); return; }
    const list = $('files');
    list.textContent = '';
    $('transfer').hidden = false;
    $('cancel').hidden = false;
    const entries = Array.from(files).map((file) => makeEntry(file, list));
    const total = entries.reduce((sum, e) => sum + e.file.size, 0);
    // The bars are drawn a few times a second, not at every progress event:
    // each drawing is layout, paint and raster on the phone's processor,
    // which the sealing needs (drawn at every event, with the bars easing,
    // a fifth of the upload's speed went on it).
    let drawnAt = 0;
    let drawing = null;
    job = {
      cancelled: false, xhr: null,
      update(now) {
        if (drawing) {
          if (!now) return;
          clearTimeout(drawing);
          drawing = null;
        }
        const wait = drawnAt + 250 - Date.now();
        if (!now && wait > 0) {
          drawing = setTimeout(() => { drawing = null; this.update(true); }, wait);
          return;
        }
        drawnAt = Date.now();
        const sent = entries.reduce((sum, e) => sum + e.confirmed + e.inFlight, 0);
        $('overallBar').style.width = (total ? 100 * sent / total : 100).toFixed(1) + '%';
        $('overallText').textContent = size(sent) + ' / ' + size(total);
        entries.forEach((e) => e.draw());
      },
    };
    job.update();
    let failed = 0;
    for (const entry of entries) {
      if (job.cancelled) { entry.setState('İptal edildi', 'failed'); continue; }
      entry.setState('Gönderiliyor…');
      status(entry.file.name + ' gönderiliyor…');
      let result = null;
      // A dropped link or a sleeping phone: the piece is sent again from
      // where the television's copy ends.
      for (let attempt = 0; attempt < 8 && !result; attempt++) {
        try {
          result = await sendFile(entry, job);
        } catch (error) {
          if (error instanceof Cancelled || job.cancelled) { result = 'cancelled'; break; }
          if (isGone(error)) { job = null; return forget('Televizyon yeniden başlatılmış. QR kodunu yeniden tara.'); }
          entry.inFlight = 0;
          entry.setState('Yeniden deneniyor…');
          await sleep(Math.min(8000, 500 * (attempt + 1)));
          if (attempt === 7) { entry.setState('Gönderilemedi', 'failed'); failed++; result = 'failed'; }
        }
      }
      if (result === 'sent') entry.setState('Gönderildi', 'done');
      else if (result === 'already') entry.setState('Zaten televizyonda', 'done');
      else if (result === 'cancelled') entry.setState('İptal edildi', 'failed');
      job.update(true);
    }
    const cancelled = job.cancelled;
    job = null;
    $('cancel').hidden = true;
    if (cancelled) status('Gönderim iptal edildi. Yeniden seçersen kaldığı yerden sürer.', true);
    else if (failed) status(failed + ' dosya gönderilemedi. Yeniden seçersen kaldığı yerden sürer.', true);
    else status('Dosya aktarımı tamamlandı.');
  }

  // ---- wiring -----------------------------------------------------------------------
  for (const id of ['pickMedia', 'pickFiles']) {
    $(id).addEventListener('change', (event) => {
      const files = Array.from(event.target.files || []);
      event.target.value = '';
      sendFiles(files);
    });
  }
  $('cancel').addEventListener('click', () => {
    if (!job) return;
    job.cancelled = true;
    if (job.xhr) job.xhr.abort();
  });
  $('sendText').addEventListener('click', async () => {
    const value = $('text').value;
    if (!value.trim() || !channel) return;
    try {
      await channel.call({ op: 'text', value: value });
      $('text').value = '';
      status('Metin gönderildi');
    } catch (error) {
      if (isGone(error)) return forget('Televizyon yeniden başlatılmış. QR kodunu yeniden tara.');
      status('Metin gönderilemedi', true);
    }
  });
  for (const button of document.querySelectorAll('.remote button')) {
    button.addEventListener('click', async () => {
      if (!channel) return;
      if (navigator.vibrate) navigator.vibrate(10);
      try {
        await channel.call({ op: 'remote', command: button.dataset.key });
      } catch (error) {
        if (isGone(error)) return forget('Televizyon yeniden başlatılmış. QR kodunu yeniden tara.');
        status('Komut gönderilemedi', true);
      }
    });
  }

  if (typeof nacl === 'undefined') {
    status('Bu televizyonda şifreleme kitaplığı eksik (node-tweetnacl).', true);
    return;
  }
  connect();
})();
