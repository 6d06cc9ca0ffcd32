// The whole system as a user meets it. On loopback, with a throw-away CA: quillo-relay, the
// quillo main process pointed at it, a focused X11 window that pastes what Ctrl+V brings, and
// the phone page in Debian's Chromium (mobile emulation), opened from the link the main
// process hands out. Texts typed on the phone must land in the window, pictures must come as
// PNG files on the clipboard, conversions must come back to the phone; first from a phone
// browser without WebCrypto (everything in clear), then with end-to-end encryption; then the
// relay is killed and restarted under a live session.
// Usage: node e2e.test.mjs <quillo> <quillo-relay> <relay_test_pki> <e2e_paste_window> <e2e_write_settings>
// Ends with 77 (skipped) when there is no X display.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';

const [quilloBin, relayBin, pkiTool, windowBin, settingsTool] = process.argv.slice(2);
if (!settingsTool) {
  console.error('usage: node e2e.test.mjs <quillo> <quillo-relay> <relay_test_pki> <e2e_paste_window> <e2e_write_settings>');
  process.exit(2);
}
if (!process.env.DISPLAY) {
  console.log('SKIPPED: no X display (DISPLAY is not set). The end-to-end test pastes into an X11 window; '
    + 'scripts/test runs it under Xvfb.');
  process.exit(77);
}
const { chromium, devices } = await import('playwright-core');

const LIMIT = 60000; // any one step; the machine is small, busy and runs sanitized builds
const RECONNECT_LIMIT = 90000; // both sides back after a relay restart (each waits up to 10 s between tries)

// ---- processes ----

const children = new Set();
process.on('exit', () => { for (const c of children) { try { c.kill('SIGKILL'); } catch (e) { /* gone */ } } });

// A child whose output is kept as lines.
class Proc {
  constructor(name, bin, args, options = {}) {
    this.name = name;
    this.out = [];
    this.err = [];
    this.child = spawn(bin, args, { stdio: ['pipe', 'pipe', 'pipe'], ...options });
    children.add(this.child);
    this.exited = new Promise((resolve) => this.child.on('exit', (code, signal) => {
      children.delete(this.child);
      this.exitCode = code;
      this.exitSignal = signal;
      resolve(code);
    }));
    for (const [stream, lines] of [[this.child.stdout, this.out], [this.child.stderr, this.err]]) {
      let partial = '';
      stream.setEncoding('utf8');
      stream.on('data', (d) => {
        partial += d;
        const parts = partial.split('\n');
        partial = parts.pop();
        lines.push(...parts);
      });
    }
  }

  get running() { return this.exitCode === undefined && this.exitSignal === undefined; }

  async stop(signal = 'SIGTERM') {
    if (this.running) this.child.kill(signal);
    return this.exited;
  }

  tail(n = 40) {
    return `---- ${this.name}: last lines ----\n` + this.out.concat(this.err).slice(-n).join('\n');
  }
}

// Polls a condition until it holds; returns its value.
async function until(check, what, limit = LIMIT) {
  const deadline = Date.now() + limit;
  let last;
  for (;;) {
    try {
      const v = await check();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}` + (last ? ` (last error: ${last.message})` : ''));
    await new Promise((r) => setTimeout(r, 50));
  }
}

function lineMatch(lines, re) {
  for (const l of lines) {
    const m = re.exec(l);
    if (m) return m;
  }
  return null;
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'quillo-e2e-'));
const runDir = path.join(work, 'run');
fs.mkdirSync(runDir, { mode: 0o700 });
const [caFile, certFile, keyFile] = execFileSync(pkiTool, [work]).toString().trim().split('\n');
const ca = fs.readFileSync(caFile);
const secretFile = path.join(work, 'relay.secret');
fs.writeFileSync(secretFile, crypto.randomBytes(32).toString('hex'), { mode: 0o600 });

async function startRelay(port = 0) {
  const relay = new Proc('quillo-relay', relayBin, ['--listen', `127.0.0.1:${port}`, '--cert', certFile, '--key', keyFile,
    '--secret-file', secretFile, '--threads', '1']);
  const m = await until(() => lineMatch(relay.out, /listening on 127\.0\.0\.1:(\d+)/) || (!relay.running && 'ended'),
    'quillo-relay to listen');
  if (m === 'ended') throw new Error('quillo-relay ended with ' + relay.exitCode + '\n' + relay.tail());
  relay.port = Number(m[1]);
  return relay;
}

// ---- the main process's local API ----

function getJson(port, target) {
  return new Promise((resolve, reject) => {
    http.get({ host: '127.0.0.1', port, path: target }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { body += d; });
      res.on('end', () => {
        try { resolve(JSON.parse(body)); } catch (e) { reject(new Error(`${target}: not JSON: ${body.slice(0, 200)}`)); }
      });
    }).on('error', reject);
  });
}

// ---- pictures ----

function crc32(buf) {
  let crc = 0xffffffff;
  for (const b of buf) {
    let c = (crc ^ b) & 0xff;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    crc = (crc >>> 8) ^ c;
  }
  return (crc ^ 0xffffffff) >>> 0;
}

// A test picture: every pixel different, so a shifted row or a swapped channel shows.
function picture(width, height) {
  const rgb = Buffer.alloc(width * height * 3);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) rgb.set([(x * 5) & 255, (y * 9) & 255, (x * y + 17) & 255], (y * width + x) * 3);
  }
  return { width, height, rgb };
}

function encodePng({ width, height, rgb }) {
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
  const rows = [];
  for (let y = 0; y < height; y++) rows.push(Buffer.from([0]), rgb.subarray(y * width * 3, (y + 1) * width * 3));
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr), chunk('IDAT', zlib.deflateSync(Buffer.concat(rows))), chunk('IEND', Buffer.alloc(0))]);
}

// Decodes an 8-bit, non-interlaced grey/RGB/RGBA PNG completely (chunk CRCs, zlib stream,
// row filters) into RGBA.
function decodePng(file) {
  assert.ok(file.subarray(0, 8).equals(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a])), 'PNG signature');
  let pos = 8, ihdr = null, ended = false;
  const idat = [];
  while (pos < file.length && !ended) {
    const len = file.readUInt32BE(pos);
    const type = file.subarray(pos + 4, pos + 8).toString('latin1');
    const data = file.subarray(pos + 8, pos + 8 + len);
    assert.equal(file.readUInt32BE(pos + 8 + len), crc32(file.subarray(pos + 4, pos + 8 + len)), `CRC of ${type}`);
    if (type === 'IHDR') ihdr = data;
    else if (type === 'IDAT') idat.push(data);
    else if (type === 'IEND') ended = true;
    pos += 12 + len;
  }
  assert.ok(ihdr && ended && idat.length, 'IHDR, IDAT and IEND present');
  const width = ihdr.readUInt32BE(0), height = ihdr.readUInt32BE(4);
  const [depth, colour, , , interlace] = ihdr.subarray(8);
  const channels = { 0: 1, 2: 3, 4: 2, 6: 4 }[colour];
  assert.ok(depth === 8 && channels && interlace === 0, `supported PNG layout (depth ${depth}, colour ${colour})`);
  const raw = zlib.inflateSync(Buffer.concat(idat));
  const stride = width * channels;
  assert.equal(raw.length, height * (stride + 1), 'decompressed size');
  const px = Buffer.alloc(height * stride);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let i = 0; i < stride; i++) {
      const a = i >= channels ? px[y * stride + i - channels] : 0;
      const b = y > 0 ? px[(y - 1) * stride + i] : 0;
      const c = y > 0 && i >= channels ? px[(y - 1) * stride + i - channels] : 0;
      let p;
      switch (filter) {
        case 0: p = 0; break;
        case 1: p = a; break;
        case 2: p = b; break;
        case 3: p = (a + b) >> 1; break;
        case 4: {
          const e = a + b - c, pa = Math.abs(e - a), pb = Math.abs(e - b), pc = Math.abs(e - c);
          p = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
          break;
        }
        default: assert.fail(`row ${y}: unknown filter ${filter}`);
      }
      px[y * stride + i] = (line[i] + p) & 255;
    }
  }
  const rgba = Buffer.alloc(width * height * 4);
  for (let i = 0; i < width * height; i++) {
    const s = px.subarray(i * channels, (i + 1) * channels);
    const [r, g, b, alpha] = channels >= 3 ? [s[0], s[1], s[2], channels === 4 ? s[3] : 255] : [s[0], s[0], s[0], channels === 2 ? s[1] : 255];
    rgba.set([r, g, b, alpha], i * 4);
  }
  return { width, height, rgba };
}

function assertSamePicture(got, want) {
  assert.deepEqual([got.width, got.height], [want.width, want.height], 'picture size');
  for (let i = 0; i < want.width * want.height; i++) {
    const g = [...got.rgba.subarray(i * 4, i * 4 + 4)], w = [...want.rgb.subarray(i * 3, i * 3 + 3), 255];
    if (g.some((v, k) => v !== w[k])) {
      assert.fail(`pixel ${i % want.width},${Math.floor(i / want.width)} is ${g}, sent ${w}`);
    }
  }
}

// text/uri-list: one URI a line, "#" lines are comments.
function filesOfUriList(list) {
  return list.split(/\r?\n/).filter((l) => l && !l.startsWith('#')).map((uri) => {
    assert.match(uri, /^file:\/\//);
    return decodeURIComponent(new URL(uri).pathname);
  });
}

// ---- the system ----

async function main() {
  const steps = [];
  const step = async (name, fn) => {
    const started = Date.now();
    process.stdout.write('- ' + name + ' ... ');
    await fn();
    steps.push(name);
    console.log(`ok (${((Date.now() - started) / 1000).toFixed(1)} s)`);
  };

  let relay = await startRelay();
  const relayPort = relay.port;
  const deviceId = 'e2e-' + crypto.randomBytes(6).toString('hex');
  const env = {
    ...process.env,
    XDG_RUNTIME_DIR: runDir, // lock file and temporary picture files
    QL_CONFIG_PATH: work,
    QL_DEVICE_ID: deviceId,
    QL_LOG_FILE: '', // the log goes to standard error, where this test reads it
    QL_SKIP_SPLASH: '1',
    QL_AUTO_UPDATE: '0',
    QL_SERVICE_HOSTS: `127.0.0.1:${relayPort}`,
    QL_CA_FILE: caFile,
    FORK_PPID: '',
  };
  // Any free port for the local server; no pairing window of its own (the browser plays the
  // phone); no tone (no sound device here); the pasted text stays on the clipboard, so a slow
  // paste target under load still reads it rather than the restored earlier text.
  execFileSync(settingsTool, [JSON.stringify({
    ListenPort: 0, IsLaunchQRConnetWhenStart: false, IsSoundEffect: false, IsCopyToClipboard: true, IsAutoUpdate: false,
  })], { env });

  const window = new Proc('paste window', windowBin, []);
  let pasted = 0; // the window's lines taken so far
  // The next thing the window pasted; every paste is accounted for, in order.
  const nextPaste = async (what) => {
    const line = await until(() => window.out[pasted] || (!window.running && 'ended'), what);
    if (line === 'ended') throw new Error(`the paste window ended while waiting for ${what}\n` + window.tail());
    pasted += 1;
    const msg = JSON.parse(line);
    if (msg.error) throw new Error(`the paste window, waiting for ${what}: ${msg.error}`);
    return msg;
  };

  const quillo = new Proc('quillo main process', quilloBin, [], { env });
  const log = quillo.err;
  let browser = null;
  try {
    let apiPort = 0;
    const api = (target) => getJson(apiPort, target);

    await step('the main process starts against the relay; the paste window has the focus', async () => {
      assert.deepEqual(await nextPaste('the window to be ready'), { ready: true });
      const m = await until(() => lineMatch(log, /Listening\.\.\. +127\.0\.0\.1:(\d+)/) || (!quillo.running && 'ended'),
        'the local server to listen');
      assert.notEqual(m, 'ended', 'the main process ended early');
      apiPort = Number(m[1]);
      await until(() => lineMatch(log, /main: running/), 'the main process to run');
      assert.ok(lineMatch(log, new RegExp(`ws +127\\.0\\.0\\.1:${relayPort}`)), 'the host test chose the relay');
      await until(async () => (await api('/api/info')).isForwarderConnected === true, 'the relay channel to open');
      const infoNow = await api('/api/info');
      assert.equal(infoNow.machineId, deviceId);
      assert.equal(infoNow.isPhoneConnected, false);
    });

    browser = await chromium.launch({
      executablePath: '/usr/bin/chromium',
      headless: true,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    });
    const { defaultBrowserType, ...pixel } = devices['Pixel 7'];

    // One phone: a browser context of its own, opened from a fresh link.
    async function openPhone({ webCrypto }) {
      const context = await browser.newContext({
        ...pixel,
        locale: 'en-US',
        ignoreHTTPSErrors: true, // the throw-away CA is not in the browser's store
      });
      if (!webCrypto) {
        // A phone browser without WebCrypto: the page can make no keys and reads none.
        await context.addInitScript(() => {
          Object.defineProperty(Crypto.prototype, 'subtle', { get() { return undefined; }, configurable: true });
        });
      }
      const page = await context.newPage();
      const frames = { sent: [], received: [] };
      page.on('websocket', (ws) => {
        ws.on('framesent', (f) => frames.sent.push(String(f.payload)));
        ws.on('framereceived', (f) => frames.received.push(String(f.payload)));
      });
      const link = await api('/api/phoneConnectUrl');
      assert.equal(typeof link.url, 'string', JSON.stringify(link));
      assert.match(link.url, new RegExp(`^https://127\\.0\\.0\\.1:${relayPort}/s/`));
      await page.goto(link.url);
      assert.ok(page.url().startsWith(`https://127.0.0.1:${relayPort}/en/phone.html?`), page.url());
      return { context, page, frames };
    }

    const ready = (page) => page.waitForFunction(() => window.QuilloPhone && window.QuilloPhone.state === 'ready',
      null, { timeout: LIMIT });
    const sentWith = (frames, key) => frames.sent.map((p) => JSON.parse(p)).filter((m) => key in m);

    async function typeAndSend(page, text) {
      await page.locator('#text').fill('');
      await page.locator('#text').pressSequentially(text);
      await page.click('#send');
    }

    // Text, picture and conversion from one phone.
    async function useThePhone(phone, { encrypted, label }) {
      const { page, frames } = phone;
      await step(`${label}: the phone pairs and the main process sees it`, async () => {
        await ready(page);
        await until(async () => (await api('/api/info')).isPhoneConnected === true, 'the main process to see the phone');
        assert.equal(await page.evaluate(() => window.QuilloPhone.encrypted), encrypted);
        assert.equal(await page.textContent('#state'), encrypted ? 'Connected, end-to-end encrypted' : 'Connected');
        const hello = sentWith(frames, 'CONNECTED').pop();
        assert.equal(hello.CONNECTED, '1.0');
        assert.equal(typeof hello.P2P_PUBLIC_KEY, encrypted ? 'string' : 'undefined');
      });

      const text = encrypted
        ? 'Encrypted from the phone: grüße, 你好, and enough words to need more than one RSA piece.'
        : 'Plain from the phone: héllo 你好';
      await step(`${label}: a text typed on the phone lands in the focused window`, async () => {
        const logged = log.length;
        await typeAndSend(page, text);
        assert.deepEqual(await nextPaste('the text'), { target: 'UTF8_STRING', data: text });
        const frame = sentWith(frames, encrypted ? 'TEXT_ENCRYPTED' : 'TEXT').pop();
        assert.ok(frame, 'the phone sent the text');
        const recv = await until(() => lineMatch(log.slice(logged), /EstablishSocketConnection recv: (.*"(TEXT|TEXT_ENCRYPTED)".*)$/),
          'the main process to log the text frame');
        if (encrypted) {
          // On the wire: pieces of RSA ciphertext only, and the main process received them as such.
          assert.ok(Array.isArray(frame.TEXT_ENCRYPTED) && frame.TEXT_ENCRYPTED.length >= 2, JSON.stringify(frame));
          assert.ok(!frames.sent.some((p) => p.includes('grüße') || p.includes('RSA piece')), 'no clear text on the wire');
          assert.equal(recv[2], 'TEXT_ENCRYPTED');
          assert.match(recv[1], new RegExp(`"TEXT_ENCRYPTED":"<${frame.TEXT_ENCRYPTED.length} pieces>"`));
        } else {
          assert.equal(frame.TEXT, text);
          assert.equal(recv[2], 'TEXT');
        }
      });

      await step(`${label}: a picture lands on the clipboard as a PNG file`, async () => {
        const want = picture(encrypted ? 61 : 48, encrypted ? 37 : 32);
        await page.setInputFiles('#picture', { name: 'photo.png', mimeType: 'image/png', buffer: encodePng(want) });
        const got = await nextPaste('the picture');
        assert.equal(got.target, 'text/uri-list', JSON.stringify(got));
        const files = filesOfUriList(got.data);
        assert.equal(files.length, 1, got.data);
        assert.match(files[0], /\.png$/);
        assertSamePicture(decodePng(fs.readFileSync(files[0])), want);
        assert.equal(sentWith(frames, encrypted ? 'IMAGE_ENCRYPTED' : 'IMAGE').length, 1);
        assert.equal(sentWith(frames, encrypted ? 'IMAGE' : 'IMAGE_ENCRYPTED').length, 0);
      });

      await step(`${label}: Simplified and Traditional conversions come back to the phone`, async () => {
        for (const [button, from, to] of [['#toTrad', '学习汉语', '學習漢語'], ['#toSimp', '繁體中文', '繁体中文']]) {
          await page.locator('#text').fill(from);
          await page.click(button);
          await page.waitForFunction((t) => document.getElementById('converted').textContent === t, to, { timeout: LIMIT });
        }
        const requests = sentWith(frames, encrypted ? 'CHI_SIMP_TRAD_ENCRYPTED' : 'CHI_SIMP_TRAD').length
          + sentWith(frames, encrypted ? 'CHI_TRAD_SIMP_ENCRYPTED' : 'CHI_TRAD_SIMP').length;
        assert.equal(requests, 2);
        const answers = frames.received.map((p) => JSON.parse(p));
        assert.equal(answers.filter((m) => (encrypted ? Array.isArray(m.SET_VALUE_ENCRYPTED) : typeof m.SET_VALUE === 'string')).length, 2);
        assert.ok(!frames.received.some((p) => encrypted && (p.includes('學習') || p.includes('繁体'))), 'answers encrypted');
      });
    }

    const plain = await openPhone({ webCrypto: false });
    await useThePhone(plain, { encrypted: false, label: 'in clear' });
    await plain.context.close();
    await until(async () => (await api('/api/info')).isPhoneConnected === false, 'the main process to see the phone go');

    const phone = await openPhone({ webCrypto: true });
    await useThePhone(phone, { encrypted: true, label: 'encrypted' });

    await step('the relay is killed and restarted: both sides come back, a text typed meanwhile arrives', async () => {
      const { page, frames } = phone;
      await relay.stop('SIGKILL');
      await until(async () => (await api('/api/info')).isForwarderConnected === false, 'the main process to lose the relay');
      await page.waitForFunction(() => window.QuilloPhone.state !== 'ready', null, { timeout: LIMIT });
      const offline = 'Typed while the relay was down 离线';
      await typeAndSend(page, offline);
      await page.waitForSelector('#queued:not([hidden])', { timeout: LIMIT });
      const sentBefore = frames.sent.length;

      relay = await startRelay(relayPort);
      await until(async () => {
        const i = await api('/api/info');
        return i.isForwarderConnected && i.isPhoneConnected;
      }, 'the main process and the phone to be back on the relay', RECONNECT_LIMIT);
      await ready(page);
      assert.deepEqual(await nextPaste('the text typed while the relay was down'), { target: 'UTF8_STRING', data: offline });
      await page.waitForSelector('#queued', { state: 'hidden', timeout: LIMIT });
      // Still end-to-end encrypted after the new key exchange.
      assert.equal(await page.evaluate(() => window.QuilloPhone.encrypted), true);
      const resent = frames.sent.slice(sentBefore).map((p) => JSON.parse(p)).filter((m) => 'TEXT_ENCRYPTED' in m || 'TEXT' in m);
      assert.equal(resent.length, 1, 'sent once');
      assert.ok(Array.isArray(resent[0].TEXT_ENCRYPTED));

      const after = 'And once more after the restart';
      await typeAndSend(page, after);
      assert.deepEqual(await nextPaste('a text after the restart'), { target: 'UTF8_STRING', data: after });
    });

    await step('the phone\'s texts and pictures never reach the log in clear', async () => {
      const all = log.join('\n');
      for (const secret of ['héllo', 'grüße', '离线', 'once more', '学习', '繁體']) assert.ok(!all.includes(secret), secret);
    });

    await step('the main process ends on SIGTERM with exit code 0', async () => {
      assert.equal(await quillo.stop('SIGTERM'), 0);
    });
    console.log(`end-to-end: ${steps.length} steps passed`);
  } catch (err) {
    console.log('FAILED');
    console.log(quillo.tail(60));
    console.log(relay.tail(20));
    console.log(window.tail(20));
    throw err;
  } finally {
    if (browser) await browser.close().catch(() => {});
    await quillo.stop('SIGKILL');
    await relay.stop('SIGTERM');
    window.child.stdin.end();
    await window.stop('SIGTERM');
    fs.rmSync(work, { recursive: true, force: true });
  }
}

main().then(() => process.exit(0), (err) => {
  console.error(err);
  process.exit(1);
});
