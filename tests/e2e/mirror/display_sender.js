'use strict';
// Chromium (not headless, on the X screen of $DISPLAY) capturing that whole
// screen with getDisplayMedia and sending it to the television through its
// local API, the offer complete with candidates. Runs until SIGTERM, then
// posts the stop. Prints what it captured ("source: ..."), then one JSON line
// per second with what Chromium captured, encoded (and how long that took)
// and sent, and what its encoder says holds it back.
//
// Environment: TV_ADDRESS, TOKEN, FINGERPRINT, WORK, DISPLAY; CODEC (H264 or
// VP8, H264 by default), KBPS (4000 by default).

const http = require('http');
const path = require('path');
const puppeteer = require('puppeteer-core');
const { request, atBitrate } = require('./chromium');

const base = `https://${process.env.TV_ADDRESS}:45873`;
const auth = { token: process.env.TOKEN, fingerprint: process.env.FINGERPRINT };

async function main() {
    const browser = await puppeteer.launch({
        executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
        headless: false,
        // A starved machine (the bench's BUSY runs) took over the 30 s that
        // puppeteer waits for the browser by default.
        timeout: 90000,
        dumpio: Boolean(process.env.CHROMIUM_LOG),
        userDataDir: path.join(process.env.WORK, 'chromium-display'),
        // No --use-fake-ui-for-media-stream: that hands getDisplayMedia the
        // fixed source "screen:0:0", and on an X server with RandR (Xvfb has
        // it, one monitor) the X11 screen capturer only knows the monitors'
        // own ids, so it cannot start ("NotReadableError: Could not start
        // video source"). The real picker lists the monitor by its id and the
        // auto-select switch picks it without anyone clicking.
        args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
            '--disable-component-update', '--disable-sync',
            '--auto-select-desktop-capture-source=Entire screen', '--auto-accept-this-tab-capture',
            // A small window in a corner the clock does not use.
            '--window-size=200,120', '--window-position=1075,595'],
    });
    const page = (await browser.pages())[0] || await browser.newPage();
    // Screen capture wants a secure context: a page of our own on loopback.
    const server = http.createServer((req, res) => res.end('<!doctype html><title>sender</title>'));
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    await page.goto(`http://127.0.0.1:${server.address().port}/`);
    // Screen capture needs a user's gesture: a real click on a button that asks.
    await page.evaluate(() => {
        const button = document.createElement('button');
        button.id = 'share';
        button.textContent = 'share';
        button.onclick = () => {
            window.capture = navigator.mediaDevices.getDisplayMedia({
                video: { width: 1280, height: 720, frameRate: 30 }, audio: false });
        };
        document.body.appendChild(button);
    });
    await page.click('#share');
    const offer = await page.evaluate(async (codec) => {
        const stream = await window.capture;
        const settings = stream.getVideoTracks()[0].getSettings();
        window.source = `${settings.displaySurface} ${settings.deviceId} ${settings.width}x${settings.height}`;
        const pc = new RTCPeerConnection();
        const transceiver = pc.addTransceiver(stream.getVideoTracks()[0], { direction: 'sendonly', streams: [stream] });
        // The codec family pirve-cli sends, first, when this Chromium has it
        // (CODEC=VP8 for the other). Chromium's VP8 of a screen (libvpx in
        // its screen-content mode) took 300-600 ms a picture at 1280x720 on
        // two cores here and sent 2-3 pictures a second, where its H.264
        // (OpenH264) takes about 10 ms.
        const codecs = RTCRtpSender.getCapabilities('video').codecs;
        const wanted = codecs.filter((c) => c.mimeType.toUpperCase() === `VIDEO/${codec}`);
        if (wanted.length)
            transceiver.setCodecPreferences(wanted.concat(codecs.filter((c) => !wanted.includes(c))));
        window.sender = { pc, transceiver };
        await pc.setLocalDescription(await pc.createOffer());
        await new Promise((resolve) => {
            if (pc.iceGatheringState === 'complete') return resolve();
            pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && resolve());
            setTimeout(resolve, 10000);
        });
        return { sdp: pc.localDescription.sdp, type: pc.localDescription.type };
    }, (process.env.CODEC || 'H264').toUpperCase());
    // What was captured, for the benchmark to show beside its figures.
    console.log(`source: screen (${await page.evaluate(() => window.source)})`);
    const reply = await request('POST', `${base}/v1/mirror/offer`, { ...auth, body: offer });
    if (reply.status !== 200) throw new Error(`offer refused: ${reply.status} ${reply.text}`);
    // The television sends no bandwidth feedback Chromium understands, so its
    // estimate stays near where it starts: its VP8 then sent 20-120 kbit/s
    // (at 640x360 when the track was hinted as motion) and the clock's cells
    // were at times unreadable on the television. (H.264
    // of this picture needs less, some 60 kbit/s; a busier screen would not.)
    // Our encoders' own target (KBPS, 4000 by default; 0 leaves the answer as
    // it came) puts both on one footing.
    const kbps = Number(process.env.KBPS ?? 4000);
    const answer = kbps ? atBitrate(reply.json, kbps) : reply.json;
    await page.evaluate((a) => window.sender.pc.setRemoteDescription(a), answer);

    let last = null;
    const timer = setInterval(async () => {
        const now = await page.evaluate(async () => {
            const all = [...(await window.sender.pc.getStats()).values()];
            const out = all.find((s) => s.type === 'outbound-rtp' && s.kind === 'video') || {};
            const codec = all.find((s) => s.id === out.codecId) || {};
            const source = all.find((s) => s.type === 'media-source' && s.kind === 'video') || {};
            return { t: Date.now(), frames: out.framesSent || 0, encoded: out.framesEncoded || 0,
                encodeTime: out.totalEncodeTime || 0, bytes: out.bytesSent || 0, codec: codec.mimeType,
                captured: source.frames || 0, width: out.frameWidth, height: out.frameHeight,
                limitedBy: out.qualityLimitationReason, encoder: out.encoderImplementation };
        });
        if (last) {
            const s = (now.t - last.t) / 1000;
            const encoded = now.encoded - last.encoded;
            // Captured beside encoded tells a slow capture from an encoder
            // that drops or is held back (limitedBy: cpu, bandwidth).
            console.log(JSON.stringify({ codec: now.codec, fps: (now.frames - last.frames) / s,
                captureFps: (now.captured - last.captured) / s, encodedFps: encoded / s,
                encodeMs: encoded ? (now.encodeTime - last.encodeTime) * 1000 / encoded : null,
                kbps: (now.bytes - last.bytes) * 8 / s / 1000, width: now.width, height: now.height,
                limitedBy: now.limitedBy, encoder: now.encoder }));
        }
        last = now;
    }, 1000);
    await new Promise((resolve) => process.on('SIGTERM', resolve));
    clearInterval(timer);
    await request('POST', `${base}/v1/mirror/stop`, auth);
    await browser.close();
    server.close();
}

main().then(() => process.exit(0), (error) => {
    console.error(error.stack || String(error));
    process.exit(1);
});
