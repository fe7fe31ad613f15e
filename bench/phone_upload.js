'use strict';
// The browser's side of bench/phone_upload.sh: one headless Chromium with a
// phone's screen uploads FILE, ROUNDS times each, (a) to nginx over plain
// HTTP as one XMLHttpRequest of the picked File, (b) through the
// television's phone page (sealed pieces, JavaScript crypto included).
// Prints one JSON line per upload: kind, seconds, MB/s, the peak resident
// memory of the browser's renderers during it, the processor seconds each
// kind of process spent meanwhile.

const fs = require('fs');
const puppeteer = require('puppeteer-core');

const env = (name) => process.env[name];
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const UA = 'Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) '
    + 'Chrome/126.0.0.0 Mobile Safari/537.36';

// Sum of VmRSS (kB) over the renderer processes of this browser profile.
function rendererRss(profile) {
    let total = 0;
    for (const pid of fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
        try {
            const cmd = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8');
            if (!cmd.includes('--type=renderer') || !cmd.includes(profile)) continue;
            const rss = /VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
            if (rss) total += Number(rss[1]);
        } catch (e) { /* gone */ }
    }
    return total;
}

// Processor seconds (user and system) so far of this browser profile's
// processes by kind (browser, renderer, network service…) and of the
// receiving server (SERVER_PIDS): where a two-core machine's time goes.
function cpuSeconds(profile) {
    const servers = (env('SERVER_PIDS') || '').split(' ').filter(Boolean);
    const ticks = 100; // USER_HZ
    const out = {};
    for (const pid of fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
        try {
            const cmd = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8');
            let kind = null;
            if (servers.includes(pid)) kind = fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
            else if (cmd.includes(profile)) {
                const type = /--type=([a-z-]+)/.exec(cmd);
                const utility = /--utility-sub-type=[a-z]+\.mojom\.([A-Za-z]+)/.exec(cmd);
                kind = utility ? utility[1] : type ? type[1] : 'browser';
            }
            if (!kind) continue;
            const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
            out[kind] = (out[kind] || 0) + (Number(stat[11]) + Number(stat[12])) / ticks;
        } catch (e) { /* gone */ }
    }
    return out;
}

async function measure(profile, run) {
    const before = cpuSeconds(profile);
    let peak = 0;
    let sampling = true;
    const sampler = (async () => {
        while (sampling) { peak = Math.max(peak, rendererRss(profile)); await sleep(100); }
    })();
    const started = process.hrtime.bigint();
    await run();
    const seconds = Number(process.hrtime.bigint() - started) / 1e9;
    sampling = false;
    await sampler;
    const cpu = cpuSeconds(profile);
    for (const kind of Object.keys(cpu)) cpu[kind] -= before[kind] || 0;
    return { seconds, peakRendererKb: peak, cpu };
}

(async () => {
    const file = env('FILE');
    const bytes = fs.statSync(file).size;
    const profile = env('PROFILE');
    const rounds = Number(env('ROUNDS') || 3);
    const browser = await puppeteer.launch({
        executablePath: '/usr/bin/chromium', headless: true, userDataDir: profile,
        // Without DevTools' network domain, as on a phone: with it, Chromium
        // copies every WebSocket message (base64) to this driver, which
        // costs more than the upload itself (~20 ms/MiB in the browser).
        networkEnabled: false,
        // CHROMIUM_FLAGS: more flags, such as --js-flags=--perf-basic-prof
        // for a profile of the page's scripts.
        args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
            ...(env('CHROMIUM_FLAGS') || '').split(' ').filter(Boolean)],
    });
    const open = async (url) => {
        const page = await browser.newPage();
        await page.setUserAgent(UA);
        // The phone's cores as the page counts them (its pool of sealing
        // workers), when the bench asks for another count than Chromium's.
        if (env('PHONE_WORKERS')) {
            await page.evaluateOnNewDocument((n) => {
                Object.defineProperty(Navigator.prototype, 'hardwareConcurrency', { get: () => n });
            }, Number(env('PHONE_WORKERS')));
        }
        await page.setViewport({ width: 412, height: 915, deviceScaleFactor: 2.625, isMobile: true, hasTouch: true });
        await page.goto(url, { waitUntil: 'load' });
        return page;
    };
    try {
        const nginx = await open(env('NGINX_URL'));
        const phone = await open(env('PHONE_URL'));
        while ((await phone.$eval('#status', (e) => e.textContent)) !== 'Televizyona bağlı') await sleep(100);
        // What the page sees of this machine's cores: Chromium may count
        // the machine's, not the ones this browser is allowed to run on.
        const cores = await phone.$eval('#status', () => navigator.hardwareConcurrency);
        console.log(JSON.stringify({ kind: 'browser', hardwareConcurrency: cores }));
        for (let round = 1; round <= rounds; round++) {
            // (a) the same File, one plain upload to nginx
            // The page a person uses is the one in front: a tab behind
            // another gets less of the processor.
            await nginx.bringToFront();
            const input = await nginx.$('#f');
            await input.uploadFile(file);
            const a = await measure(profile, () => nginx.evaluate(() => new Promise((resolve, reject) => {
                const xhr = new XMLHttpRequest();
                xhr.open('POST', '/upload');
                xhr.onload = () => (xhr.status === 200 ? resolve() : reject(new Error('HTTP ' + xhr.status)));
                xhr.onerror = () => reject(new Error('network'));
                xhr.send(document.getElementById('f').files[0]);
            })));
            console.log(JSON.stringify({ round, kind: 'nginx', ...a, mbps: bytes / 1e6 / a.seconds }));

            // (b) through the phone page
            if (env('CLEAR')) fs.rmSync(env('CLEAR'), { force: true });
            await phone.bringToFront();
            const pick = await phone.$('#pickFiles');
            const b = await measure(profile, async () => {
                await pick.uploadFile(file);
                // Polled from here: the page's policy refuses the evaluation
                // puppeteer's own polling needs.
                // A page that stops sending (the television's copy stays
                // as it is for a minute) fails the bench rather than hang it.
                let held = -1;
                let heldSince = Date.now();
                for (;;) {
                    const [text, failed] = await phone.$eval('#status', (e) => [e.textContent, e.classList.contains('error')]);
                    if (text === 'Dosya aktarımı tamamlandı.') break;
                    // A page that gave up says so; waiting on would never end.
                    if (failed) throw new Error('the page: ' + text);
                    let now = -1;
                    try { now = fs.statSync(env('CLEAR')).size; } catch (e) { /* not yet there */ }
                    if (now !== held) { held = now; heldSince = Date.now(); }
                    if (Date.now() - heldSince > 60000) throw new Error(`the page stopped sending at byte ${held}`);
                    await sleep(100);
                }
            });
            const jsHeap = (await phone.metrics()).JSHeapTotalSize;
            console.log(JSON.stringify({ round, kind: 'phone-page', ...b, mbps: bytes / 1e6 / b.seconds, jsHeap }));
            // The status must change before the next round can wait for it.
            await phone.evaluate(() => { document.getElementById('status').textContent = ''; });
        }
    } finally {
        await browser.close();
    }
})().catch((error) => { console.error(error.stack || String(error)); process.exit(1); });
