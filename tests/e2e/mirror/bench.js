'use strict';
// Sender side of bench/mirror_bench.sh: headless Chromium sends a 1280×720,
// 30 fps canvas to the receiver's HTTPS API. Prints JSON lines:
//   {"offer": codec, "roundTripMs"}          every offer's HTTPS round trip
//   {"measure": "start" | "end", codec}      around each decoding window
//   {"sender": codec, ...}                   what Chromium sent in that window
//
// Environment: TV_ADDRESS, TOKEN, FINGERPRINT, WORK, WINDOW_S (default 15),
// OFFERS (answer-time samples per codec, default 5), KBPS (the bit rate the
// sender starts at, default 2500).

const path = require('path');
const { launch, openSender, request } = require('./chromium');

const base = `https://${process.env.TV_ADDRESS}:45873`;
const auth = { token: process.env.TOKEN, fingerprint: process.env.FINGERPRINT };
const windowMs = 1000 * Number(process.env.WINDOW_S || 15);
const offers = Number(process.env.OFFERS || 5);
const print = (o) => console.log(JSON.stringify(o));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function offer(sender, codec) {
    const description = await sender.offer();
    const started = process.hrtime.bigint();
    const reply = await request('POST', `${base}/v1/mirror/offer`, { ...auth, body: description });
    const roundTripMs = Number(process.hrtime.bigint() - started) / 1e6;
    if (reply.status !== 200) throw new Error(`offer refused: ${reply.status} ${reply.text}`);
    print({ offer: codec, roundTripMs });
    return reply.json;
}

async function main() {
    const browser = await launch(path.join(process.env.WORK, 'chromium-profile'));
    try {
        for (const codec of ['VP8', 'H264']) {
            // Answer times: each offer replaces the one before.
            for (let i = 0; i < offers; i++) {
                const sender = await openSender(browser, { codec, colour: '#3070c0' });
                await offer(sender, codec);
                await sender.close();
            }
            // Decoding load: one sender at full size, a busy picture, for the window.
            const sender = await openSender(browser, { codec, colour: '#f4f1ea', busy: true });
            await sender.acceptAtBitrate(await offer(sender, codec), Number(process.env.KBPS || 2500));
            if (!(await sender.waitForState('connected'))) throw new Error(`${codec}: Chromium did not connect`);
            await sleep(3000); // past the first key frame and the encoder's ramp-up
            const before = await sender.stats();
            print({ measure: 'start', codec });
            await sleep(windowMs);
            print({ measure: 'end', codec });
            const after = await sender.stats();
            print({
                sender: codec, codec: after.codec, width: after.width, height: after.height,
                fps: (after.framesSent - before.framesSent) / (windowMs / 1000),
                kbps: (8 * (after.bytesSent - before.bytesSent)) / windowMs,
            });
            await request('POST', `${base}/v1/mirror/stop`, auth);
            await sender.close();
        }
    } finally {
        await browser.close();
    }
}

main().then(() => process.exit(0), (error) => {
    console.error(error.stack || error);
    process.exit(1);
});
