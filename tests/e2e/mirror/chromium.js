'use strict';
// Headless Chromium as a WebRTC sender that nobody here wrote: an animated
// canvas, sent as one media stream with the codec asked for, offered with all
// its candidates (no trickle), and a pinned HTTPS client for the television's
// local API.

const https = require('https');
const puppeteer = require('puppeteer-core');

const FLAGS = [
    '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    // Several senders live in one browser; none may be slowed down for
    // being in a background tab.
    '--disable-background-timer-throttling', '--disable-renderer-backgrounding',
    '--disable-backgrounding-occluded-windows',
];

function launch(profileDir) {
    return puppeteer.launch({
        executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
        headless: true,
        userDataDir: profileDir,
        args: FLAGS,
    });
}

// Runs inside the page: builds the canvas, the stream and the connection.
function setUpPage({ codec, colour, width, height, fps, busy }) {
    const canvas = document.createElement('canvas');
    canvas.width = width;
    canvas.height = height;
    document.body.appendChild(canvas);
    const context = canvas.getContext('2d');
    let tick = 0;
    // A still background in the sender's colour and a white bar that moves
    // along the top on every frame, so that successive pictures differ. A
    // busy picture adds a page of text that scrolls by a few pixels a frame,
    // about what a mirrored screen shows while someone scrolls.
    // The text is drawn once; each frame only copies it at another offset.
    const page = document.createElement('canvas');
    page.width = width;
    page.height = 2 * height;
    if (busy) {
        const words = 'Pirve ekranı televizyona yansıtıyor 0123456789 kayan metin satırı'.split(' ');
        const p = page.getContext('2d');
        p.fillStyle = colour;
        p.fillRect(0, 0, width, 2 * height);
        p.fillStyle = '#101820';
        p.font = '22px sans-serif';
        for (let line = 0; line < (2 * height) / 26; line++)
            p.fillText(Array.from({ length: 14 }, (_, i) => words[(line * 7 + i * 3) % words.length]).join(' '),
                24, 30 + line * 26);
    }
    setInterval(() => {
        if (busy) {
            context.drawImage(page, 0, -((tick * 3) % height));
        } else {
            context.fillStyle = colour;
            context.fillRect(0, 0, width, height);
        }
        context.fillStyle = '#ffffff';
        context.fillRect((tick++ * 24) % width, 0, width / 16, height / 10);
    }, 1000 / fps);
    const stream = canvas.captureStream(fps);

    const pc = new RTCPeerConnection();
    const transceiver = pc.addTransceiver(stream.getVideoTracks()[0], { direction: 'sendonly', streams: [stream] });
    const wanted = 'video/' + codec;
    const codecs = RTCRtpReceiver.getCapabilities('video').codecs;
    const preferred = codecs.filter((c) => c.mimeType.toUpperCase() === wanted.toUpperCase());
    if (!preferred.length)
        throw new Error(`this Chromium cannot send ${codec}`);
    transceiver.setCodecPreferences(preferred.concat(codecs.filter((c) => c.mimeType === 'video/rtx')));
    window.sender = { pc, transceiver };
}

async function openSender(browser, { codec, colour, width = 1280, height = 720, fps = 30, busy = false }) {
    const page = await browser.newPage();
    await page.goto('about:blank');
    await page.evaluate(setUpPage, { codec, colour, width, height, fps, busy });
    return {
        page,
        // The complete offer, once gathering is over (10 s at most).
        offer: () => page.evaluate(async () => {
            const { pc, transceiver } = window.sender;
            await pc.setLocalDescription(await pc.createOffer());
            await new Promise((resolve) => {
                if (pc.iceGatheringState === 'complete') return resolve();
                pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && resolve());
                setTimeout(resolve, 10000);
            });
            // Keep the full picture size: lower the frame rate instead when short of CPU.
            const parameters = transceiver.sender.getParameters();
            parameters.degradationPreference = 'maintain-resolution';
            await transceiver.sender.setParameters(parameters);
            return { sdp: pc.localDescription.sdp, type: pc.localDescription.type };
        }),
        accept: (answer) => page.evaluate((a) => window.sender.pc.setRemoteDescription(a), answer),
        // As accept, but tells Chromium's rate control to start (and stay)
        // at about `kbps` instead of ramping up from a few hundred kbit/s.
        acceptAtBitrate: (answer, kbps) =>
            page.evaluate((a) => window.sender.pc.setRemoteDescription(a), atBitrate(answer, kbps)),
        connectionState: () => page.evaluate(() => window.sender.pc.connectionState),
        waitForState: (state, ms = 20000) => page.evaluate((wanted, limit) => new Promise((resolve) => {
            const { pc } = window.sender;
            const check = () => pc.connectionState === wanted && resolve(true);
            pc.addEventListener('connectionstatechange', check);
            check();
            setTimeout(() => resolve(pc.connectionState === wanted), limit);
        }), state, ms),
        // What the sender reports of itself and what the receiver's RTCP told it.
        stats: () => page.evaluate(async () => {
            const report = await window.sender.pc.getStats();
            const all = [...report.values()];
            const out = all.find((s) => s.type === 'outbound-rtp' && s.kind === 'video') || {};
            const codec = all.find((s) => s.id === out.codecId) || {};
            const remote = all.find((s) => s.type === 'remote-inbound-rtp' && s.kind === 'video');
            return {
                codec: codec.mimeType, framesEncoded: out.framesEncoded, framesSent: out.framesSent,
                bytesSent: out.bytesSent, keyFrames: out.keyFramesEncoded, pli: out.pliCount, fir: out.firCount,
                width: out.frameWidth, height: out.frameHeight, fps: out.framesPerSecond,
                receiverReports: remote ? remote.packetsLost !== undefined : false,
                roundTripTime: remote ? remote.roundTripTime : undefined,
            };
        }),
        close: () => page.close(),
    };
}

// The answer with what tells Chromium's rate control to start (and stay) at
// about `kbps` instead of ramping up from a few hundred kbit/s: without
// feedback it understands, that ramp never gets far.
function atBitrate(answer, kbps) {
    const sdp = answer.sdp.replace(/^a=rtpmap:(\d+) (VP8|H264)\/90000\r\n/gm, (line, pt) => {
        const fmtp = new RegExp(`^a=fmtp:${pt} (.*)$`, 'm');
        return fmtp.test(answer.sdp) ? line
            : `${line}a=fmtp:${pt} x-google-start-bitrate=${kbps};x-google-min-bitrate=${Math.round(kbps / 2)}\r\n`;
    }).replace(/^a=fmtp:(\d+) (.*)$/gm, (line, pt, rest) => /x-google/.test(rest) ? line
        : `a=fmtp:${pt} ${rest};x-google-start-bitrate=${kbps};x-google-min-bitrate=${Math.round(kbps / 2)}`);
    return { type: answer.type, sdp };
}

// A JSON request to the television, held to its certificate's fingerprint
// (64 lowercase hex digits) the way a companion pins it.
function request(method, url, { token, fingerprint, body } = {}) {
    return new Promise((resolve, reject) => {
        const payload = body === undefined ? '' : JSON.stringify(body);
        const headers = { 'content-length': Buffer.byteLength(payload) };
        if (token) headers.authorization = `Bearer ${token}`;
        if (body !== undefined) headers['content-type'] = 'application/json';
        // A connection of its own (agent: false): a resumed TLS session shows
        // no certificate to Node (getPeerCertificate() is empty then), and
        // the pin must be checked on every request.
        const req = https.request(url, { method, headers, agent: false, rejectUnauthorized: false, timeout: 30000 }, (res) => {
            const chunks = [];
            res.on('data', (c) => chunks.push(c));
            res.on('end', () => {
                const text = Buffer.concat(chunks).toString('utf8');
                let json;
                try { json = JSON.parse(text); } catch { json = undefined; }
                resolve({ status: res.statusCode, json, text });
            });
        });
        req.on('socket', (socket) => socket.on('secureConnect', () => {
            const seen = socket.getPeerCertificate().fingerprint256.replace(/:/g, '').toLowerCase();
            if (fingerprint && seen !== fingerprint)
                req.destroy(new Error(`certificate ${seen} is not the pinned ${fingerprint}`));
        }));
        req.on('timeout', () => req.destroy(new Error('timed out')));
        req.on('error', reject);
        req.end(payload);
    });
}

module.exports = { launch, openSender, request, atBitrate };
