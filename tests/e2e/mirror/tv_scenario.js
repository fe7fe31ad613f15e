'use strict';
// Chromium mirrors to a running television (pirve-tv on a virtual X screen)
// through its local API; what the television shows is read back from
// screenshots. Prints "ok: …" or "FAILED: …" per check and exits with the
// number of failures.
//
// Environment: TV_ADDRESS, TOKEN, FINGERPRINT (of the television's
// certificate), WORK (a scratch folder), DISPLAY (the television's screen),
// MAGICK (ImageMagick's convert).

const { execFileSync } = require('child_process');
const path = require('path');
const { launch, openSender, request } = require('./chromium');

const address = process.env.TV_ADDRESS;
const base = `https://${address}:45873`;
const auth = { token: process.env.TOKEN, fingerprint: process.env.FINGERPRINT };
const work = process.env.WORK;
const magick = process.env.MAGICK || 'convert';

let failures = 0;
function check(what, ok, detail = '') {
    if (ok) console.log(`ok: ${what}`);
    else { failures++; console.log(`FAILED: ${what}${detail ? ` (${detail})` : ''}`); }
    return ok;
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// ---- the television's screen ------------------------------------------------

let shots = 0;
function shot() {
    const file = path.join(work, `screen-${String(++shots).padStart(3, '0')}.png`);
    execFileSync('import', ['-window', 'root', file]);
    return file;
}
// Mean colour of the middle of the screen, where the canvas' background shows.
function middle(file) {
    const out = execFileSync(magick, [file, '-gravity', 'center', '-crop', '300x300+0+0', '+repage',
        '-scale', '1x1!', '-format', '%[fx:int(255*r)] %[fx:int(255*g)] %[fx:int(255*b)]', 'info:']);
    return out.toString().trim().split(' ').map(Number);
}
// A signature of the top band, where the canvas' bar moves on every frame.
function topBand(file) {
    return execFileSync(magick, [file, '-crop', '1920x100+0+0', '+repage', '-format', '%#', 'info:']).toString().trim();
}
function qrPayload(file) {
    try {
        return execFileSync('zbarimg', ['-Sdisable', '-Sqrcode.enable', '--raw', '-q', file], { stdio: ['ignore', 'pipe', 'ignore'] }).toString().trim();
    } catch {
        return '';
    }
}
const near = (a, b) => a.every((v, i) => Math.abs(v - b[i]) <= 30);
const rgb = (hex) => [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));

async function waitForScreen(test, ms) {
    const end = Date.now() + ms;
    let file;
    do {
        file = shot();
        if (test(file)) return { ok: true, file };
        await sleep(150);
    } while (Date.now() < end);
    return { ok: false, file };
}
const showing = (colour, ms = 20000) => waitForScreen((f) => near(middle(f), rgb(colour)), ms);
const receiverLayout = (ms = 20000) => waitForScreen((f) => qrPayload(f) !== '', ms);

// Distinct pictures among a burst of screenshots: the mirrored stream keeps
// moving on screen.
async function distinctPictures(count) {
    const seen = new Set();
    for (let i = 0; i < count; i++) {
        seen.add(topBand(shot()));
        await sleep(100);
    }
    return seen.size;
}

// Packets lost on the way, and the television's request for a keyframe lost
// too (nftables, in the sender's namespace, where this runs). A gap breaks
// the pictures after it until a keyframe, which the sender sends only when
// asked; a request lost on the way must be made again, or the screen stands
// still for as long as no further packet is lost.
function block(table, hook, match) {
    execFileSync('nft', ['add', 'table', 'inet', table]);
    execFileSync('nft', ['add', 'chain', 'inet', table, 'c', `{ type filter hook ${hook} priority 0; }`]);
    execFileSync('nft', ['add', 'rule', 'inet', table, 'c', 'ip', match, address, 'meta', 'l4proto', 'udp', 'drop']);
}
const unblock = (table) => execFileSync('nft', ['delete', 'table', 'inet', table]);

async function lostRequest(sender, what) {
    const before = await sender.stats();
    block('to_sender', 'input', 'saddr');
    try {
        block('to_tv', 'output', 'daddr');
        await sleep(300);
        unblock('to_tv');
        await sleep(1500);
    } finally {
        unblock('to_sender');
    }
    await sleep(1000);
    const pictures = await distinctPictures(12);
    const after = await sender.stats();
    console.log(`${what} after a gap and a lost request: ${after.keyFrames - before.keyFrames} keyframes sent, ` +
        `${after.pli + after.fir - before.pli - before.fir} requests heard`);
    check(`${what}: the picture moves again after a gap whose keyframe request was lost`, pictures >= 4,
        `${pictures} distinct of 12`);
}

// ---- a session ----------------------------------------------------------------

async function offerFrom(sender, what) {
    const offer = await sender.offer();
    const started = Date.now();
    const reply = await request('POST', `${base}/v1/mirror/offer`, { ...auth, body: offer });
    const answerMs = Date.now() - started;
    if (!check(`${what}: the offer is answered`, reply.status === 200 && reply.json, `${reply.status} ${reply.text}`))
        return null;
    const answer = reply.json;
    check(`${what}: the answer is exactly {sdp, type} of type answer`,
        JSON.stringify(Object.keys(answer)) === '["sdp","type"]' && answer.type === 'answer', reply.text.slice(0, 200));
    check(`${what}: the answer carries the television's candidates`,
        new RegExp(`a=candidate:.* ${address.replace(/\./g, '\\.')} \\d+ typ host`).test(answer.sdp), answer.sdp);
    check(`${what}: the television only receives and opens no data channel`,
        /a=recvonly/.test(answer.sdp) && !/a=sendrecv|a=sendonly|m=application/.test(answer.sdp));
    await sender.accept(answer);
    console.log(`${what}: answered in ${answerMs} ms (HTTPS round trip)`);
    return answer;
}

async function main() {
    const browser = await launch(path.join(work, 'chromium-profile'));
    try {
        const first = await openSender(browser, { codec: 'VP8', colour: '#e07020' });
        const second = await openSender(browser, { codec: 'VP8', colour: '#20a0b0' });
        const third = await openSender(browser, { codec: 'H264', colour: '#9040c8' });

        // 1. VP8, ended by /v1/mirror/stop.
        if (await offerFrom(first, 'VP8')) {
            check('VP8: Chromium connects', await first.waitForState('connected'));
            const shown = await showing('#e07020');
            check('VP8: the television shows the canvas', shown.ok, `middle ${middle(shown.file)}`);
            const pictures = await distinctPictures(12);
            check('VP8: the picture moves on screen', pictures >= 4, `${pictures} distinct of 12`);
            // Receiver reports come at randomised RTCP intervals of a few
            // seconds: asked once, the first may simply not have come yet.
            let stats = await first.stats();
            for (let tries = 0; tries < 20 && !stats.receiverReports; tries++) {
                await sleep(500);
                stats = await first.stats();
            }
            console.log(`VP8 sender: ${JSON.stringify(stats)}`);
            check('VP8: Chromium sends VP8 and hears the television\'s receiver reports',
                stats.codec === 'video/VP8' && stats.receiverReports, JSON.stringify(stats));
            const stop = await request('POST', `${base}/v1/mirror/stop`, auth);
            check('stop: answered {"ok":true}', stop.status === 200 && stop.text === '{"ok":true}', stop.text);
            check('stop: the television is back at its pairing layout', (await receiverLayout(10000)).ok);
        }

        // 2. VP8 again, ended by a second offer (H.264) that takes over.
        if (await offerFrom(second, 'second VP8')) {
            const shown = await showing('#20a0b0');
            check('second VP8: shown', shown.ok, `middle ${middle(shown.file)}`);
        }
        if (await offerFrom(third, 'H.264')) {
            check('H.264: Chromium connects', await third.waitForState('connected'));
            const shown = await showing('#9040c8');
            check('H.264: the new offer replaced the old picture', shown.ok, `middle ${middle(shown.file)}`);
            const pictures = await distinctPictures(12);
            check('H.264: the picture moves on screen', pictures >= 4, `${pictures} distinct of 12`);
            const stats = await third.stats();
            console.log(`H.264 sender: ${JSON.stringify(stats)}`);
            check('H.264: Chromium sends H.264', stats.codec === 'video/H264', JSON.stringify(stats));
            let stray = 0;
            for (let i = 0; i < 5; i++)
                if (near(middle(shot()), rgb('#20a0b0'))) stray++;
            check('H.264: the replaced sender never shows again', stray === 0, `${stray} of 5`);
            await lostRequest(third, 'H.264');

            // 3. The sender closes its connection: DTLS says goodbye.
            const closed = Date.now();
            await third.page.evaluate(() => window.sender.pc.close());
            check('the sender closing its connection ends the session', (await receiverLayout(30000)).ok);
            console.log(`connection closed: pairing layout back after ${Date.now() - closed} ms`);
        }

        // 4. The sender closes its tab: nothing is said, the television
        // notices the silence.
        const fourth = await openSender(browser, { codec: 'VP8', colour: '#e07020' });
        if (await offerFrom(fourth, 'last VP8')) {
            check('last VP8: shown', (await showing('#e07020')).ok);
            await lostRequest(fourth, 'last VP8');
            const closed = Date.now();
            await fourth.close();
            check('closing the tab ends the session on the television', (await receiverLayout(40000)).ok);
            console.log(`tab closed: pairing layout back after ${Date.now() - closed} ms`);
        }
        await third.close();
        await first.close();
        await second.close();
    } finally {
        await browser.close();
    }
}

main().then(() => process.exit(failures), (error) => {
    console.log(`FAILED: ${error.stack || error}`);
    process.exit(failures + 1);
});
