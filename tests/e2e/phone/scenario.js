'use strict';
// Headless Chromium as a phone (a phone's screen, touch and user agent) on
// the television's phone page: opens the address of the QR code, pairs,
// sends three files through the page's file input, closes the page in the
// middle of the big one, opens it again and sends the same files once more
// (the big one continues where the television's copy ends), then sends a
// text and remote keys. Prints one JSON line of figures for the shell test.
//
// Environment: URL, FILES (paths separated by ":"), BIG (the big one's
// path), RECEIVED (the television's "Received" folder), LINK (the phone's
// network interface), CUT_AT (bytes of the big file held before the page
// is closed), PROFILE (a browser profile folder).

const fs = require('fs');
const path = require('path');
const puppeteer = require('puppeteer-core');

const PHONE_UA = 'Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) '
    + 'Chrome/126.0.0.0 Mobile Safari/537.36';
const VIEWPORT = { width: 412, height: 915, deviceScaleFactor: 2.625, isMobile: true, hasTouch: true };

const env = (name) => {
    const value = process.env[name];
    if (!value) throw new Error(`${name} is not set`);
    return value;
};
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const txBytes = () => Number(fs.readFileSync(`/sys/class/net/${env('LINK')}/statistics/tx_bytes`, 'utf8'));
const sizeOf = (file) => { try { return fs.statSync(file).size; } catch (e) { return 0; } };

async function until(what, check, limitMs) {
    const end = Date.now() + limitMs;
    for (;;) {
        const value = await check();
        if (value) return value;
        if (Date.now() > end) throw new Error(`timed out: ${what}`);
        await sleep(100);
    }
}

async function openPage(browser, url, beforeScripts) {
    const page = await browser.newPage();
    if (beforeScripts) await page.evaluateOnNewDocument(beforeScripts);
    await page.setUserAgent(PHONE_UA);
    await page.setViewport(VIEWPORT);
    page.on('pageerror', (error) => console.error('page error:', error.message));
    page.on('console', (message) => console.error('page:', message.text()));
    await page.goto(url, { waitUntil: 'load' });
    return page;
}

const statusText = (page) => page.$eval('#status', (e) => e.textContent);

async function connected(page) {
    await until('the page connects', async () => (await statusText(page)) === 'Televizyona bağlı', 20000);
}

async function pick(page, files) {
    const input = await page.$('#pickFiles');
    await input.uploadFile(...files);
}

// Upload sockets the television has opened so far, by its log.
function socketsOpened() {
    if (!env('TV_LOG')) return 0;
    return (fs.readFileSync(env('TV_LOG'), 'utf8').match(/phone upload socket open/g) || []).length;
}

(async () => {
    const url = env('URL');
    const files = env('FILES').split(':');
    const big = env('BIG');
    const received = env('RECEIVED');
    const cutAt = Number(env('CUT_AT'));
    const bigTarget = path.join(received, path.basename(big));
    const figures = {};

    const browser = await puppeteer.launch({
        executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
        headless: true,
        userDataDir: env('PROFILE'),
        args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
            '--disable-component-update', '--disable-sync', '--disable-background-timer-throttling',
            '--disable-renderer-backgrounding'],
    });
    try {
        // ---- pairing by the QR code's address ----
        let page = await openPage(browser, url);
        await connected(page);
        figures.addressAfterPairing = await page.evaluate(() => location.href);
        figures.stored = await page.evaluate(() => localStorage.getItem('pirve_phone_v1') !== null);

        // ---- three files; the page is closed in the middle of the big one ----
        await pick(page, files);
        try {
            await until('the big file is under way', () => sizeOf(bigTarget) >= cutAt, 400000);
        } catch (error) {
            console.error('status:', await statusText(page), 'held:', sizeOf(bigTarget), 'files:',
                await page.$$eval('#files li', (all) => all.map((e) => e.textContent)));
            throw error;
        }
        await page.close();
        let held = -1;
        await until('the television\'s copy settles', async () => {
            const now = sizeOf(bigTarget);
            const settled = now === held;
            held = now;
            await sleep(300);
            return settled;
        }, 20000);
        figures.heldAtCut = held;

        // ---- opened again: the pairing is remembered, the big file continues ----
        const before = txBytes();
        page = await openPage(browser, url.replace(/#.*$/, ''));
        await connected(page);
        await pick(page, files);
        await until('the files are sent',
            async () => (await statusText(page)) === 'Dosya aktarımı tamamlandı.', 400000);
        figures.resumedLinkBytes = txBytes() - before;
        figures.fileStates = await page.$$eval('#files li .state', (all) => all.map((e) => e.textContent));

        // ---- a text and remote keys ----
        await page.type('#text', 'Merhaba televizyon — https://example.org/?q=ç');
        await page.click('#sendText');
        await until('the text is sent', async () => (await statusText(page)) === 'Metin gönderildi', 10000);
        for (const key of ['volumeUp', 'select', 'back'])
            await page.tap(`.remote button[data-key="${key}"]`);
        await sleep(500);
        figures.finalStatus = await statusText(page);

        // ---- where the upload socket cannot open, the pieces go over HTTP ----
        if (env('FALLBACK')) {
            const socketsBefore = socketsOpened();
            const fallback = await openPage(browser, url.replace(/#.*$/, ''), () => {
                const Real = WebSocket;
                window.socketTried = false;
                // The same address on a port nobody listens on.
                window.WebSocket = function (address) {
                    window.socketTried = true;
                    return new Real(address.replace(/^(ws:\/\/[^/:]+):\d+/, '$1:9'));
                };
            });
            await connected(fallback);
            await pick(fallback, [env('FALLBACK')]);
            await until('the file is sent without the socket',
                async () => (await statusText(fallback)) === 'Dosya aktarımı tamamlandı.', 60000);
            figures.fallbackTried = await fallback.evaluate(() => window.socketTried);
            figures.fallbackState = await fallback.$eval('#files li .state', (e) => e.textContent);
            figures.fallbackSockets = socketsOpened() - socketsBefore;
        }
        console.log(JSON.stringify(figures));
    } finally {
        await browser.close();
    }
})().catch((error) => {
    console.error(error.stack || String(error));
    process.exit(1);
});
