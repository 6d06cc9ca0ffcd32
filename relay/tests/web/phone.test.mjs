// The phone page in a real browser (Debian's Chromium, mobile emulation) against a real
// quillo-relay on loopback, with a test PC on the other end of the channel.
// Usage: node phone.test.mjs <quillo-relay binary> <relay_test_pki binary>
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import { once } from 'node:events';
import fs from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { chromium, devices } from 'playwright-core';
import WebSocket from 'ws';

const [relayBin, pkiTool] = process.argv.slice(2);
if (!relayBin || !pkiTool) {
  console.error('usage: node phone.test.mjs <quillo-relay> <relay_test_pki>');
  process.exit(2);
}
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'quillo-phone-'));
const [caFile, certFile, keyFile] = execFileSync(pkiTool, [work]).toString().trim().split('\n');
const ca = fs.readFileSync(caFile);
const LIMIT = 20000;

// ---- the relay ----

async function startRelay(port = 0) {
  const child = spawn(relayBin, ['--listen', `127.0.0.1:${port}`, '--cert', certFile, '--key', keyFile, '--threads', '1'],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  const bound = await new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const m = /listening on [^ ]*:(\d+) /.exec(out);
      if (m) resolve(Number(m[1]));
    });
    child.on('exit', (code) => reject(new Error('quillo-relay ended with ' + code)));
  });
  return { child, port: bound };
}

async function stopRelay(relay) {
  const ended = once(relay.child, 'exit');
  relay.child.kill('SIGTERM');
  await ended;
}

function getJson(port, target) {
  return new Promise((resolve, reject) => {
    https.get({ host: '127.0.0.1', port, path: target, ca }, (res) => {
      let body = '';
      res.on('data', (d) => { body += d; });
      res.on('end', () => { try { resolve(JSON.parse(body)); } catch (e) { reject(new Error(body)); } });
    }).on('error', reject);
  });
}

// Form encoding as the PC writes it.
const enc = (s) => encodeURIComponent(s).replace(/%20/g, '+')
  .replace(/[!'()*]/g, (c) => '%' + c.charCodeAt(0).toString(16).toUpperCase());

function phoneUrl(port, id, token, { exitUrl = '', exitJs = '', tOffset = 0 } = {}) {
  const ws = `wss://127.0.0.1:${port}/channelByPhone`;
  const t = String(Date.now() + tOffset);
  const h = crypto.createHash('sha256').update(id + token + ws + t).digest('base64').slice(0, 4);
  const form = [['exitJs', exitJs], ['exitUrl', exitUrl], ['h', h], ['id', id], ['t', t], ['token', token], ['ws', ws]]
    .map(([k, v]) => k + '=' + enc(v)).join('&');
  return `https://127.0.0.1:${port}/en/phone.html?` + form;
}

// ---- the test PC ----

const OAEP = { padding: crypto.constants.RSA_PKCS1_OAEP_PADDING, oaepHash: 'sha256' };

class TestPc {
  constructor(port, id, token, { encrypt = true, seq = 0 } = {}) {
    Object.assign(this, { port, id, token, encrypt, seq });
    this.messages = [];
    this.waiters = [];
    this.sendEnable = true;
  }

  async open() {
    const reply = await getJson(this.port, `/newChannel?id=${this.id}&ver=3.3.407&token=${this.token}`);
    assert.equal(typeof reply.channel, 'string', JSON.stringify(reply));
    this.ws = new WebSocket(`wss://127.0.0.1:${this.port}/channel?id=${reply.channel}&token=${this.token}`, { ca });
    this.ws.on('message', (data) => this.receive(JSON.parse(data.toString())));
    await once(this.ws, 'open');
  }

  receive(msg) {
    // As the PC program does: every key exchange gets a fresh key pair and the last sequence number seen.
    if (typeof msg.CONNECTED === 'string') {
      if (typeof msg.P2P_PUBLIC_KEY === 'string') {
        this.phoneKey = crypto.createPublicKey(msg.P2P_PUBLIC_KEY.replace(/RSA PUBLIC KEY/g, 'PUBLIC KEY'));
      }
      const reply = { MSG_SEQ: this.seq };
      if (this.encrypt) {
        const pair = crypto.generateKeyPairSync('rsa', { modulusLength: 1024 });
        this.privateKey = pair.privateKey;
        reply.P2P_PUBLIC_KEY = pair.publicKey.export({ type: 'spki', format: 'pem' }).replace(/PUBLIC KEY/g, 'RSA PUBLIC KEY');
      }
      reply.SET_SEND_ENABLE = this.sendEnable;
      this.send(reply);
    }
    if (typeof msg.S === 'number') this.seq = Math.trunc(msg.S);
    this.messages.push(msg);
    for (const w of this.waiters.splice(0)) w();
  }

  send(obj) { this.ws.send(JSON.stringify(obj)); }

  // The first message (in arrival order) that matches; the ones before it are dropped.
  async waitFor(pred, what, limit = LIMIT) {
    const deadline = Date.now() + limit;
    for (;;) {
      const i = this.messages.findIndex(pred);
      if (i >= 0) return this.messages.splice(0, i + 1)[i];
      const left = deadline - Date.now();
      if (left <= 0) throw new Error('the PC did not get ' + what + '; it got ' + JSON.stringify(this.messages).slice(0, 500));
      await new Promise((resolve) => {
        const timer = setTimeout(resolve, left);
        this.waiters.push(() => { clearTimeout(timer); resolve(); });
      });
    }
  }

  // The next message that is not a join notice or key exchange: what the phone did next.
  async next(what) {
    return this.waitFor((m) => typeof m.INFO !== 'string' && typeof m.CONNECTED !== 'string', what);
  }

  decrypt(pieces) {
    return Buffer.concat(pieces.map((p) => crypto.privateDecrypt({ key: this.privateKey, ...OAEP }, Buffer.from(p, 'base64'))))
      .toString('utf8');
  }

  encryptForPhone(text) {
    const bytes = Buffer.from(text, 'utf8');
    const out = [];
    for (let i = 0; i < bytes.length; i += 62) {
      out.push(crypto.publicEncrypt({ key: this.phoneKey, ...OAEP }, bytes.subarray(i, i + 62)).toString('base64'));
    }
    return out;
  }

  // A text the phone sent, encrypted or not, with its sequence number.
  async nextText() {
    const m = await this.next('a text');
    if (Array.isArray(m.TEXT_ENCRYPTED)) return { text: this.decrypt(m.TEXT_ENCRYPTED), S: m.S, encrypted: true };
    assert.equal(typeof m.TEXT, 'string', 'expected a text, got ' + JSON.stringify(m).slice(0, 200));
    return { text: m.TEXT, S: m.S, encrypted: false };
  }
}

// ---- pictures ----

function crc32(buf) {
  let c, crc = 0xffffffff;
  for (const b of buf) {
    c = (crc ^ b) & 0xff;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    crc = (crc >>> 8) ^ c;
  }
  return (crc ^ 0xffffffff) >>> 0;
}

function makePng(width, height) {
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(body));
    return Buffer.concat([len, body, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8; ihdr[9] = 2; // 8-bit RGB
  const row = Buffer.alloc(1 + width * 3);
  for (let x = 0; x < width; x++) row.set([200, (x * 7) & 255, 40], 1 + x * 3);
  const raw = Buffer.concat(Array.from({ length: height }, () => row));
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr), chunk('IDAT', zlib.deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}

function pngSizeOfDataUrl(dataUrl) {
  assert.ok(dataUrl.startsWith('data:image/png;base64,'), dataUrl.slice(0, 40));
  const png = Buffer.from(dataUrl.slice('data:image/png;base64,'.length), 'base64');
  assert.equal(png.subarray(1, 4).toString(), 'PNG');
  return [png.readUInt32BE(16), png.readUInt32BE(20)];
}

// ---- the browser ----

async function main() {
  let relay = await startRelay();
  const port = relay.port;
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'quillo-chromium-'));
  const { defaultBrowserType, ...pixel } = devices['Pixel 7'];
  const context = await chromium.launchPersistentContext(profile, {
    ...pixel,
    executablePath: '/usr/bin/chromium',
    headless: true,
    locale: 'en-US',
    ignoreHTTPSErrors: true, // the throw-away CA is not in the browser's store
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const steps = [];
  const step = async (name, fn) => {
    process.stdout.write('- ' + name + ' ... ');
    await fn();
    steps.push(name);
    console.log('ok');
  };

  try {
    const page = context.pages()[0] || await context.newPage();
    const ready = (p = page) => p.waitForFunction(() => window.QuilloPhone && window.QuilloPhone.state === 'ready',
      null, { timeout: LIMIT });
    let pc = new TestPc(port, 'machine-A', 'token-A');
    await pc.open();

    await step('the phone opens the short link and pairs with end-to-end encryption', async () => {
      const url = phoneUrl(port, pc.id, pc.token);
      const h = crypto.createHash('sha256').update(pc.id + url).digest('hex').slice(0, 4);
      const short = await getJson(port, `/s/new?h=${h}&key=${enc(pc.id)}&url=${enc(url)}`);
      assert.equal(short.status, 'ok');
      await page.goto(`https://127.0.0.1:${port}${short.url}`);
      assert.equal(page.url(), url);
      await pc.waitFor((m) => m.INFO === 'PHONE_CONNECTED', 'PHONE_CONNECTED');
      const hello = await pc.waitFor((m) => typeof m.CONNECTED === 'string', 'CONNECTED');
      assert.equal(hello.CONNECTED, '1.0');
      assert.match(hello.P2P_PUBLIC_KEY, /^-----BEGIN RSA PUBLIC KEY-----\n/);
      assert.equal(pc.phoneKey.asymmetricKeyType, 'rsa');
      await ready();
      assert.equal(await page.evaluate(() => window.QuilloPhone.encrypted), true);
      assert.equal(await page.textContent('#state'), 'Connected, end-to-end encrypted');
      const ask = await pc.next('GET_PHONE_SETTINGS');
      assert.equal(typeof ask.GET_PHONE_SETTINGS, 'number');
      assert.equal(ask.S, 1, 'S counts on from MSG_SEQ');
      pc.send({ SET_PHONE_SETTINGS: { HistoryLimit: 5, IsTrimKeyStroke: true } });
      await page.waitForFunction(() => window.QuilloPhone.trim === true);
    });

    await step('Send sends an encrypted text, trimmed as the PC asks', async () => {
      await page.fill('#text', '  héllo 你好\n ');
      await page.click('#send');
      const got = await pc.nextText();
      assert.deepEqual(got, { text: 'héllo 你好', S: 2, encrypted: true });
      assert.equal(await page.inputValue('#text'), '');
    });

    await step('send on Enter leaves input-method compositions alone', async () => {
      await page.check('#enterSend');
      await page.fill('#text', '拼音');
      await page.evaluate(() => {
        const box = document.getElementById('text');
        const key = (init) => box.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true, ...init }));
        box.dispatchEvent(new CompositionEvent('compositionstart'));
        key({ isComposing: true });
        key({ keyCode: 229 });
        box.dispatchEvent(new CompositionEvent('compositionend'));
        key({}); // some browsers send the composition's Enter right after compositionend
      });
      await page.focus('#text');
      await page.keyboard.press('End');
      await page.keyboard.press('Shift+Enter');
      await page.keyboard.type('ok');
      await page.keyboard.press('Enter');
      const got = await pc.nextText();
      assert.equal(got.text, '拼音\nok');
    });

    await step('pictures go as PNG data URLs, large ones shrunk', async () => {
      await page.setInputFiles('#picture', { name: 'small.png', mimeType: 'image/png', buffer: makePng(40, 30) });
      let m = await pc.next('a picture');
      assert.ok(Array.isArray(m.IMAGE_ENCRYPTED));
      assert.deepEqual(pngSizeOfDataUrl(pc.decrypt(m.IMAGE_ENCRYPTED)), [40, 30]);
      await page.setInputFiles('#picture', { name: 'wide.png', mimeType: 'image/png', buffer: makePng(2400, 30) });
      m = await pc.next('a large picture');
      assert.deepEqual(pngSizeOfDataUrl(pc.decrypt(m.IMAGE_ENCRYPTED)), [1920, 24]);
    });

    await step('conversion requests and answers, encrypted both ways', async () => {
      await page.fill('#text', '汉字');
      await page.click('#toTrad');
      const m = await pc.next('a conversion request');
      assert.equal(pc.decrypt(m.CHI_SIMP_TRAD_ENCRYPTED), '汉字');
      pc.send({ SET_VALUE_ENCRYPTED: pc.encryptForPhone('漢字') });
      await page.waitForFunction(() => document.getElementById('converted').textContent === '漢字');
      assert.equal(await page.isVisible('#copy'), true);
      await page.click('#toSimp');
      assert.equal(pc.decrypt((await pc.next('the other conversion')).CHI_TRAD_SIMP_ENCRYPTED), '汉字');
      pc.send({ SET_VALUE: '汉字 plain' });
      await page.waitForFunction(() => document.getElementById('converted').textContent === '汉字 plain');
    });

    await step('history: listed, sent again, deleted', async () => {
      await page.click('#history');
      const ask = await pc.next('a history request');
      assert.equal(typeof ask.GET_HISTORY_LIST_ENCRYPTED, 'number');
      pc.send({ SET_HISTORY_LIST_ENCRYPTED: [pc.encryptForPhone('first entry'), pc.encryptForPhone('第二')] });
      await page.waitForFunction(() => document.querySelectorAll('#historyList .entry').length === 2);
      assert.deepEqual(await page.$$eval('#historyList .entry', (els) => els.map((e) => e.textContent)), ['first entry', '第二']);
      await page.click('#historyList li:nth-child(2) .entry');
      assert.equal((await pc.nextText()).text, '第二');
      await page.click('#historyList li:nth-child(1) .delete');
      const del = await pc.next('a delete');
      assert.equal(pc.decrypt(del.DEL_HISTORY_ENCRYPTED), 'first entry');
      assert.equal(typeof (await pc.next('a new history request')).GET_HISTORY_LIST_ENCRYPTED, 'number');
    });

    await step('round-trip probe and phone information', async () => {
      pc.send({ E: '*' });
      const d = await pc.next('D');
      assert.equal(typeof d.D, 'string');
      assert.ok(d.D.length > 0);
      assert.equal(typeof d.S, 'number');
      pc.send({ GET_PHONE_INFO: '42' });
      const info = await pc.next('REPLY_PHONE_INFO');
      assert.equal(info.REPLY_PHONE_INFO, '42');
      assert.match(info.userAgent, /Mobile/);
      assert.equal(typeof info.screen, 'string');
    });

    await step('with sending switched off, texts wait until it is on again', async () => {
      pc.send({ SET_SEND_ENABLE: false });
      await page.waitForSelector('#notice:not([hidden])');
      assert.equal(await page.textContent('#notice'), 'Sending is switched off on the PC.');
      await page.fill('#text', 'held back');
      await page.click('#send');
      await page.waitForSelector('#queued:not([hidden])');
      assert.equal(await page.textContent('#queuedCount'), '1');
      pc.send({ E: '*' });
      assert.equal(typeof (await pc.next('D, not the held text')).D, 'string');
      pc.send({ SET_SEND_ENABLE: true });
      assert.equal((await pc.nextText()).text, 'held back');
      await page.waitForSelector('#queued', { state: 'hidden' });
    });

    await step('the page speaks English, Simplified and Traditional Chinese', async () => {
      for (const [lang, send, history] of [['zh-Hans', '发送', '历史记录'], ['zh-Hant', '傳送', '歷史記錄'], ['en', 'Send', 'History']]) {
        await page.selectOption('#lang', lang);
        assert.equal(await page.textContent('#send'), send);
        assert.equal(await page.textContent('#history'), history);
        assert.equal(await page.evaluate(() => document.documentElement.lang), lang);
      }
    });

    await step('the relay restarts: the phone comes back and a text typed meanwhile arrives', async () => {
      const seqSeen = pc.seq;
      await stopRelay(relay);
      await page.waitForFunction(() => window.QuilloPhone.state !== 'ready');
      await page.fill('#text', 'typed while offline');
      await page.click('#send');
      await page.waitForSelector('#queued:not([hidden])');
      relay = await startRelay(port);
      pc = new TestPc(port, 'machine-A', 'token-A', { seq: seqSeen });
      await pc.open();
      await pc.waitFor((m) => m.INFO === 'PHONE_CONNECTED', 'PHONE_CONNECTED after the restart', 40000);
      await ready();
      await pc.next('GET_PHONE_SETTINGS');
      const got = await pc.nextText();
      assert.equal(got.text, 'typed while offline');
      assert.equal(got.S, seqSeen + 2);
    });

    await step('REDIRECT is followed for http(s) URLs only', async () => {
      const before = page.url();
      pc.send({ REDIRECT: 'javascript:document.title="pwned"' });
      pc.send({ E: '*' });
      await pc.next('D');
      assert.equal(page.url(), before);
      assert.notEqual(await page.title(), 'pwned');
      pc.send({ REDIRECT: `https://127.0.0.1:${port}/en/phoneTerminated.html` });
      await page.waitForURL(/phoneTerminated\.html$/);
      assert.match(await page.textContent('#message'), /The PC program has ended/);
    });

    await step('exitUrl is followed when the PC drops the phone, only if http(s); exitJs never runs', async () => {
      await page.goto(phoneUrl(port, pc.id, pc.token, { exitUrl: 'javascript:document.title="pwned"', exitJs: 'document.title="pwned"' }));
      await ready();
      pc.send({ DISCONNECT_PHONE: 1 });
      await page.waitForFunction(() => window.QuilloPhone.state === 'stopped');
      assert.equal(await page.textContent('#notice'), 'Disconnected by the PC.');
      assert.notEqual(await page.title(), 'pwned');
      await page.goto(phoneUrl(port, pc.id, pc.token, { exitUrl: `https://127.0.0.1:${port}/en/phoneTerminated.html?from=exit` }));
      await ready();
      pc.send({ DISCONNECT_PHONE: 1 });
      await page.waitForURL(/from=exit$/);
    });

    await step('an expired link is refused; without a PC key texts go in clear', async () => {
      const plainPc = new TestPc(port, 'machine-B', 'token-B', { encrypt: false });
      await plainPc.open();
      await page.goto(phoneUrl(port, plainPc.id, plainPc.token, { tOffset: -20 * 60 * 1000 }));
      await page.waitForFunction(() => window.QuilloPhone.state === 'stopped');
      assert.match(await page.textContent('#notice'), /expired/);
      assert.equal(await page.isVisible('#reconnect'), false);

      await page.goto(phoneUrl(port, plainPc.id, plainPc.token));
      await ready();
      assert.equal(await page.evaluate(() => window.QuilloPhone.encrypted), false);
      assert.equal(await page.textContent('#state'), 'Connected');
      await plainPc.next('GET_PHONE_SETTINGS');
      await page.fill('#text', 'in clear');
      await page.click('#send');
      assert.deepEqual(await plainPc.nextText(), { text: 'in clear', S: 2, encrypted: false });
      await page.setInputFiles('#picture', { name: 'small.png', mimeType: 'image/png', buffer: makePng(8, 8) });
      const m = await plainPc.next('a picture');
      assert.deepEqual(pngSizeOfDataUrl(m.IMAGE), [8, 8]);
    });
    console.log(`phone page: ${steps.length} steps passed`);
  } finally {
    await context.close().catch(() => {});
    await stopRelay(relay).catch(() => {});
    fs.rmSync(profile, { recursive: true, force: true });
    fs.rmSync(work, { recursive: true, force: true });
  }
}

main().then(() => process.exit(0), (err) => {
  console.log('FAILED');
  console.error(err);
  process.exit(1);
});
