// The dashboard pages in a real browser (Debian's Chromium, headless) against a real
// main process `quillo` and a real quillo-relay on loopback with a throw-away CA.
// Usage: node dashboard.test.mjs <quillo> <quillo-relay> <relay_test_pki> <web_test_config> <screenshot dir>
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import jsQR from 'jsqr';
import { chromium } from 'playwright-core';

const [quilloBin, relayBin, pkiTool, cfgTool, shotDir] = process.argv.slice(2);
if (!shotDir) {
  console.error('usage: node dashboard.test.mjs <quillo> <quillo-relay> <relay_test_pki> <web_test_config> <screenshot dir>');
  process.exit(2);
}
const LIMIT = 30000;
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'quillo-web-'));
const runDir = path.join(work, 'run');
fs.mkdirSync(runDir, { mode: 0o700 });
fs.mkdirSync(shotDir, { recursive: true });
const [caFile, certFile, keyFile] = execFileSync(pkiTool, [work]).toString().trim().split('\n');

// Waits, polling, until fn() gives a truthy value; returns it.
async function until(fn, what, limit = LIMIT) {
  const deadline = Date.now() + limit;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) throw new Error('timed out waiting for ' + what + ' (last: ' + String(last) + ')');
    await new Promise((r) => setTimeout(r, 50));
  }
}

// ---- the relay and the main process ----

async function startRelay() {
  const child = spawn(relayBin, ['--listen', '127.0.0.1:0', '--cert', certFile, '--key', keyFile, '--threads', '1'],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  const port = await new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const m = /listening on [^ ]*:(\d+) /.exec(out);
      if (m) resolve(Number(m[1]));
    });
    child.on('exit', (code) => reject(new Error('quillo-relay ended with ' + code)));
  });
  return { child, port };
}

// The main process listens on its configured port, so the test takes a free one first.
async function freePort() {
  const server = net.createServer();
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();
  server.close();
  await once(server, 'close');
  return port;
}

async function startMain(relayPort) {
  const port = await freePort();
  const env = {
    ...process.env,
    XDG_RUNTIME_DIR: runDir,
    QL_CONFIG_PATH: work,
    QL_DEVICE_ID: 'web-test-device',
    QL_SERVICE_HOSTS: '127.0.0.1:' + relayPort,
    QL_CA_FILE: caFile,
    QL_SKIP_SPLASH: '1',
    QL_LOG_FILE: '',
    QL_AUTO_UPDATE: 'false',
    FORK_PPID: '',
  };
  execFileSync(cfgTool, [String(port)], { env });
  const child = spawn(quilloBin, [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  child.stderr.on('data', (d) => { log += d; });
  const exited = once(child, 'exit');
  await until(() => log.includes('main: running'), 'the main process to run');
  return { child, port, exited, log: () => log };
}

async function api(base, route) {
  const res = await fetch(base + '/api' + route);
  return res.json();
}

// ---- the checks ----

async function main() {
  const relay = await startRelay();
  const proc = await startMain(relay.port);
  const P = proc.port;
  const base = `http://127.0.0.1:${P}`;
  const hp = `scheme=http&host=127.0.0.1&port=${P}&lang=en`;
  await until(async () => (await api(base, '/info')).isForwarderConnected === true, 'the relay link');
  const version = (await api(base, '/info')).version;

  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  const context = await browser.newContext({ viewport: { width: 1000, height: 600 }, timezoneId: 'UTC', ignoreHTTPSErrors: true });
  const steps = [];
  const step = async (name, fn) => {
    process.stdout.write('- ' + name + ' ... ');
    await fn();
    steps.push(name);
    console.log('ok');
  };
  const shot = (page, name) => page.screenshot({ path: path.join(shotDir, name + '.png') });
  const frameOf = async (page) => (await page.$('#ifContent')).contentFrame();
  const frameUrl = (page) => page.evaluate(() => { try { return ifContent.contentWindow.location.href; } catch (e) { return ''; } });
  const classesOf = (frame, id) => frame.evaluate((i) => document.getElementById(i).className, id);

  try {
    await step('the URL utility: split before decoding, "+" kept, last occurrence wins, empty means default', async () => {
      const page = await context.newPage();
      await page.goto(`${base}/terminated.html?${hp}`);
      const cases = [
        ['?a=1&b=2', 'b', 'x', '2'],
        ['?a=1&a=2', 'a', 'x', '2'],
        ['?a=1&a=', 'a', 'x', 'x'],
        ['?a=', 'a', 'd', 'd'],
        ['', 'a', 'd', 'd'],
        ['?q=a+b', 'q', '', 'a+b'],
        ['?exitUrl=dashboard.html%3Fa%3D1%26b%3D2&c=3', 'exitUrl', '', 'dashboard.html?a=1&b=2'],
        ['?t=%E4%BD%A0', 't', '', '你'],
      ];
      for (const [query, name, def, want] of cases) {
        assert.equal(await page.evaluate(([q, n, d]) => getUrlParam(q, n, d), [query, name, def]), want, query + ' ' + name);
      }
      await page.close();
    });

    const shell = await context.newPage();
    await step('the shell opened as /index.html without a query takes its defaults', async () => {
      await shell.goto(`${base}/index.html`);
      assert.equal(shell.url(), `${base}/`);
      assert.deepEqual(await shell.evaluate(() => [scheme, host, port, lang, apiUrl, wsUrl, hostParams, isInternal]),
        ['http', '127.0.0.1', String(P), 'en', `http://127.0.0.1:${P}/api`, `ws://127.0.0.1:${P}/api`, hp, '']);
      assert.equal(await shell.getAttribute('#ifContent', 'src'), `dashboard.html?${hp}`);
      await until(async () => (await shell.textContent('#txtVersion')) === version, 'the version in the footer');
      assert.equal(await shell.title(), 'Quillo');
      const texts = await shell.$$eval('#sidebar-wrapper a', (as) => as.map((a) => a.textContent));
      assert.deepEqual(texts, ['Dashboard', 'Phone Pairing', 'Settings', 'App Update', 'Quit']);
      await until(() => shell.evaluate(() => connectionMode === 1), 'the event socket');
      // From 768 px on the sidebar starts shown; the menu button hides it and shows it again.
      const sidebarLeft = () => shell.evaluate(() => getComputedStyle(document.getElementById('sidebar-wrapper')).marginLeft);
      assert.equal(await sidebarLeft(), '0px');
      await shell.click('#menu-toggle');
      await until(async () => (await sidebarLeft()) === '-240px', 'the sidebar hidden');
      await shell.click('#menu-toggle');
      await until(async () => (await sidebarLeft()) === '0px', 'the sidebar shown');
      // Without the internal mark F5 is left alone.
      assert.equal(await shell.evaluate(() => {
        const e = new KeyboardEvent('keydown', { keyCode: 116, cancelable: true });
        document.dispatchEvent(e);
        return e.defaultPrevented;
      }), false);
    });

    await step('the dashboard shows the machine id and the link state', async () => {
      const frame = await frameOf(shell);
      await until(async () => (await frame.textContent('#txtMachineId')) === 'Machine ID : web-test-device', 'the machine id');
      await until(async () => (await classesOf(frame, 'symForward')).includes('q-yellow'), 'the relay shown connected');
      assert.equal(await frame.textContent('#symForwardToComputer'), '\u2194');
      assert.match(await classesOf(frame, 'symForwardToComputer'), /q-green/);
      assert.match(await classesOf(frame, 'symPhone'), /q-red/);
      assert.equal(await frame.textContent('#symPhoneToForward'), '\u00a0x\u00a0');
      assert.equal(await frame.isDisabled('#btnDisconnect'), true);
      assert.match(await classesOf(frame, 'symComputer'), /q-yellow/);
    });

    await step('menu links build their URLs; catalog language, internal mark and F5', async () => {
      const exitJs = 'alert("bye & done")';
      const exitUrl = 'https://x.example/done?a=1&b=2';
      const q = `lang=zh-Hant&isInternal=mark1&phoneExitJs=${encodeURIComponent(exitJs)}&phoneExitUrl=${encodeURIComponent(exitUrl)}`;
      await shell.goto(`${base}/?${q}`);
      const hpT = `scheme=http&host=127.0.0.1&port=${P}&lang=zh-Hant`;
      const texts = await shell.$$eval('#sidebar-wrapper a', (as) => as.map((a) => a.textContent));
      assert.deepEqual(texts, ['控制台', '手機連接', '設定', '程式更新', '退出']);
      const cases = [
        ['#lnkDashboard', `dashboard.html?${hpT}&isInternal=mark1`],
        ['#lnkConnect', `connect.html?${hpT}&exitUrl=dashboard.html${encodeURIComponent('?' + hpT)}` +
          `&phoneExitJs=${encodeURIComponent(exitJs)}&phoneExitUrl=${encodeURIComponent(exitUrl)}&isInternal=mark1`],
        ['#lnkSettings', `settings.html?${hpT}&isInternal=mark1`],
        ['#lnkAppUpdate', `appUpdate.html?${hpT}&isInternal=mark1`],
      ];
      for (const [link, want] of cases) {
        await shell.click(link);
        assert.equal(await shell.getAttribute('#ifContent', 'src'), want, link);
        assert.equal(shell.url(), `${base}/?${q}`, 'the link does not navigate the shell');
      }
      // The pairing page got its whole exit address, passes the phone's exit on and, being internal, shows no link.
      const asked = [];
      shell.on('request', (r) => { if (r.url().includes('/api/phoneConnectUrl')) asked.push(r.url()); });
      await shell.click('#lnkConnect');
      const frame = await frameOf(shell);
      await frame.waitForFunction(() => document.readyState === 'complete' && qrCanvas.width === 300, null, { timeout: LIMIT });
      assert.equal(await frame.evaluate(() => exitUrl), `dashboard.html?${hpT}`);
      assert.deepEqual(asked, [`${base}/api/phoneConnectUrl?phoneExitUrl=${encodeURIComponent(exitUrl)}` +
        `&phoneExitJs=${encodeURIComponent(exitJs)}&isInternal=mark1`]);
      assert.equal(await frame.evaluate(() => [lnkPhoneUrl.getAttribute('href'), lnkPhoneUrl.textContent].join('|')), '|');
      // In the web view (internal mark set) the shell cancels F5.
      assert.equal(await shell.evaluate(() => {
        const e = new KeyboardEvent('keydown', { keyCode: 116, cancelable: true });
        document.dispatchEvent(e);
        return e.defaultPrevented;
      }), true);
      // A language without a table shows the English keys.
      await shell.goto(`${base}/?lang=fr`);
      assert.deepEqual(await shell.$$eval('#sidebar-wrapper a', (as) => as.map((a) => a.textContent)),
        ['Dashboard', 'Phone Pairing', 'Settings', 'App Update', 'Quit']);
      assert.equal(await shell.getAttribute('#ifContent', 'src'), `dashboard.html?scheme=http&host=127.0.0.1&port=${P}&lang=fr`);
    });

    await step('the pairing page draws the phone URL as a QR code and renews it every 30 s', async () => {
      const page = await context.newPage();
      await page.clock.install();
      const urls = [];
      page.on('response', async (res) => {
        if (res.url().includes('/api/phoneConnectUrl')) urls.push((await res.json()).url);
      });
      const decode = async () => {
        const img = await page.evaluate(() => {
          const c = document.getElementById('qrCanvas');
          const d = c.getContext('2d').getImageData(0, 0, c.width, c.height);
          return { w: d.width, h: d.height, data: Array.from(d.data) };
        });
        assert.equal(img.w, 300);
        const code = jsQR(Uint8ClampedArray.from(img.data), img.w, img.h);
        assert.ok(code, 'the canvas holds a readable QR code');
        return code.data;
      };
      await page.goto(`${base}/connect.html?${hp}`);
      await until(() => urls.length === 1 && urls[0], 'the phone URL');
      await page.waitForFunction(() => qrCanvas.width === 300 && spinner.className === '', null, { timeout: LIMIT });
      assert.match(urls[0], /^https:\/\/127\.0\.0\.1:\d+\//);
      assert.equal(await decode(), urls[0]);
      const shown = urls[0].length <= 40 ? urls[0] : urls[0].slice(0, 36) + ' \u22c5\u22c5\u22c5';
      assert.equal(await page.textContent('#lnkPhoneUrl'), shown);
      assert.equal(await page.getAttribute('#lnkPhoneUrl', 'href'), urls[0]);
      assert.equal(await page.getAttribute('#lnkPhoneUrl', 'target'), '_blank');
      await page.clock.fastForward(30000);
      await until(() => urls.length === 2 && urls[1], 'the renewed phone URL');
      assert.notEqual(urls[1], urls[0]);
      await until(async () => (await decode()) === urls[1], 'the renewed code');
      await page.close();
    });

    await step('the pairing link shows a URL of 40 characters whole and shortens one of 41', async () => {
      const page = await context.newPage();
      let reply = '';
      await page.route('**/api/phoneConnectUrl*', (route) => route.fulfill({ contentType: 'application/json', body: JSON.stringify({ url: reply }) }));
      for (const [len, shortened] of [[40, false], [41, true]]) {
        reply = 'https://s.quillo.example/' + 'abcdefghijklmnopqrstuvwxyz'.slice(0, len - 25);
        assert.equal(reply.length, len);
        await page.goto(`${base}/connect.html?${hp}`);
        await page.waitForFunction(() => lnkPhoneUrl.textContent !== '', null, { timeout: LIMIT });
        assert.equal(await page.textContent('#lnkPhoneUrl'), shortened ? reply.slice(0, 36) + ' \u22c5\u22c5\u22c5' : reply);
      }
      await page.close();
    });

    // The phone connects with the URL the main process hands out, in a page of its own.
    const connectPhone = async () => {
      const { url } = await api(base, '/phoneConnectUrl');
      const phone = await context.newPage();
      await phone.goto(url);
      return phone;
    };
    const dashboardAfterConnect = `${base}/dashboard.html?port=${P}`;

    await step('a phone connecting switches the shell to the dashboard by a page event (WebSocket)', async () => {
      await shell.goto(`${base}/?content=settings.html`);
      await until(() => shell.evaluate(() => connectionMode === 1), 'the event socket');
      assert.equal(await frameUrl(shell), `${base}/settings.html?${hp}`);
      const phone = await connectPhone();
      await until(async () => (await frameUrl(shell)) === dashboardAfterConnect, 'the dashboard in the frame');
      const frame = await frameOf(shell);
      await until(async () => (await classesOf(frame, 'symPhone')).includes('q-yellow'), 'the phone shown connected');
      assert.equal(await frame.textContent('#symPhoneToForward'), '\u2194');
      assert.equal(await frame.isDisabled('#btnDisconnect'), false);
      await frame.waitForFunction(() => document.fonts.status === 'loaded');
      await shot(shell, 'dashboard');
      await frame.click('#btnDisconnect');
      await until(async () => (await classesOf(frame, 'symPhone')).includes('q-red'), 'the phone shown disconnected');
      assert.equal(await frame.isDisabled('#btnDisconnect'), true);
      await phone.close();
    });

    await step('the same by polling when the engine refuses WebSockets', async () => {
      await shell.close();
      const polling = await context.newPage();
      await polling.addInitScript(() => {
        window.WebSocket = function () { throw new Error('refused'); };
      });
      const polls = [];
      polling.on('request', (r) => { if (r.url().includes('/api/eventIndex')) polls.push(r.url()); });
      await polling.goto(`${base}/?content=settings.html`);
      await until(() => polls.length >= 2, 'two polls');
      assert.equal(await polling.evaluate(() => connectionMode), 2);
      assert.equal(polls[0], `${base}/api/eventIndex?isInternal=`);
      const phone = await connectPhone();
      await until(async () => (await frameUrl(polling)) === dashboardAfterConnect, 'the dashboard in the frame');
      const frame = await frameOf(polling);
      await until(async () => (await classesOf(frame, 'symPhone')).includes('q-yellow'), 'the phone shown connected');
      await frame.click('#btnDisconnect');
      await until(async () => (await classesOf(frame, 'symPhone')).includes('q-red'), 'the phone shown disconnected');
      await phone.close();
      await polling.close();
    });

    await step('polled events are handled in order, a bad one skipped, only a true member acted on', async () => {
      const page = await context.newPage();
      await page.addInitScript(() => {
        window.WebSocket = function () { throw new Error('refused'); };
      });
      const batches = [[
        JSON.stringify({ javascript: 'window.seen = [1]' }),
        '{not json',
        JSON.stringify({ javascript: 'window.seen.push(2)', iframe: 'appUpdate.html' }),
        JSON.stringify({ terminate: false, iframe: 'settings.html' }),
      ]];
      await page.route('**/api/eventIndex*', (route) => route.fulfill({ contentType: 'application/json',
        body: JSON.stringify({ events: batches.shift() || null }) }));
      await page.goto(`${base}/?content=dashboard.html`);
      await until(async () => (await frameUrl(page)) === `${base}/settings.html`, 'the settings page in the frame');
      assert.deepEqual(await page.evaluate(() => window.seen), [1, 2]);
      assert.equal(await page.evaluate(() => isTerminating), false);
      await page.close();
    });

    await step('pairing from the menu: the phone connecting takes the frame back to the dashboard', async () => {
      const page = await context.newPage();
      const urls = [];
      page.on('response', async (res) => {
        if (res.url().includes('/api/phoneConnectUrl')) urls.push((await res.json()).url);
      });
      await page.goto(`${base}/`);
      await until(() => page.evaluate(() => connectionMode === 1), 'the event socket');
      await page.click('#lnkConnect');
      const frame = await frameOf(page);
      await until(() => urls.length >= 1 && urls[0], 'the phone URL');
      await frame.waitForFunction(() => document.readyState === 'complete' && connectionMode === 1, null, { timeout: LIMIT });
      const phone = await context.newPage();
      await phone.goto(urls[urls.length - 1]);
      // The pairing page leaves for its exit address, or the shell's page event replaces it.
      await until(async () => /\/dashboard\.html\?/.test(await frameUrl(page)), 'the dashboard back in the frame');
      await until(async () => (await classesOf(await frameOf(page), 'symPhone')).includes('q-yellow'), 'the phone shown connected');
      await (await frameOf(page)).click('#btnDisconnect');
      await until(async () => (await api(base, '/info')).isPhoneConnected === false, 'the phone dropped');
      await phone.close();
      await page.close();
    });

    await step('settings: each change POSTs one field; values survive a reload; restore keeps the shown values', async () => {
      const page = await context.newPage();
      const posts = [];
      page.on('request', (r) => { if (r.method() === 'POST') posts.push([r.url(), r.postData(), r.headers()['content-type']]); });
      const url = `${base}/settings.html?${hp}`;
      await page.goto(url);
      const stored = await api(base, '/settings');
      const boxes = [['cbIsAutoUpdate', 'IsAutoUpdate'], ['cbIsCopyToClipboard', 'IsCopyToClipboard'],
        ['cbIsTrimKeyStroke', 'IsTrimKeyStroke'], ['cbSoundEffect', 'IsSoundEffect'],
        ['cbAutoLaunchQRConnect', 'IsLaunchQRConnetWhenStart'], ['cbIsNewTokenWhenStart', 'IsNewTokenWhenStart']];
      await until(async () => (await page.inputValue('#txtListenPort')) === String(P), 'the settings');
      const shown = async () => Promise.all(boxes.map(([id]) => page.isChecked('#' + id)));
      assert.deepEqual(await shown(), boxes.map(([, name]) => stored[name]));
      assert.equal(await page.inputValue('#txtHistoryLimit'), String(stored.HistoryLimit));
      assert.equal(await page.textContent('#lblIsAutoUpdate'), '\u00a0AutoUpdate');
      assert.equal(await page.textContent('#lblListenPort'), 'Listen Port\u00a0\u00a0');
      await shot(page, 'settings-page');

      const expectPost = async (body) => {
        await until(() => posts.length >= 1, 'the POST of ' + body);
        assert.deepEqual(posts.splice(0), [[`${base}/api/settings?isInternal=`, body, 'application/x-www-form-urlencoded']]);
      };
      for (const [id, name] of boxes) {
        await page.click('#' + id);
        await expectPost(`${name}=${!stored[name]}`);
      }
      const fields = [['#txtHistoryLimit', '12', '9', 'HistoryLimit', 'Enter'], ['#txtListenPort', '70000', '65535', 'ListenPort', 'Tab']];
      for (const [id, typed, kept, name, commit] of fields) {
        await page.fill(id, '');
        await page.click(id);
        await page.keyboard.type(typed);
        assert.equal(await page.inputValue(id), kept);
        assert.equal(posts.length, 0, 'typing alone posts nothing');
        await page.keyboard.press(commit);
        await expectPost(`${name}=${kept}`);
      }
      await page.reload();
      await until(async () => (await page.inputValue('#txtListenPort')) === '65535', 'the stored port');
      assert.deepEqual(await shown(), boxes.map(([, name]) => !stored[name]));
      assert.equal(await page.inputValue('#txtHistoryLimit'), '9');

      await page.click('#btnRestoreDefault');
      await expectPost('#RestoreDefault#=true');
      assert.deepEqual(await shown(), boxes.map(([, name]) => !stored[name]), 'the page keeps what it showed');
      assert.equal(await page.inputValue('#txtListenPort'), '65535');
      const defaults = await api(base, '/settings');
      await page.reload();
      await until(async () => (await page.inputValue('#txtListenPort')) === String(defaults.ListenPort), 'the defaults');
      assert.deepEqual(await shown(), boxes.map(([, name]) => defaults[name]));
      // The next start must find the port the test gave it, should anything restart it.
      await fetch(`${base}/api/settings`, { method: 'POST', headers: { 'content-type': 'application/x-www-form-urlencoded' }, body: 'ListenPort=' + P });
      await page.close();
    });

    await step('the usage row: duration and image data over their quotas, red above the quota', async () => {
      const page = await context.newPage();
      let reply = {};
      await page.route('**/api/dailyUsage*', (route) => route.fulfill({ contentType: 'application/json', body: JSON.stringify(reply) }));
      await page.goto(`${base}/dashboard.html?${hp}`);
      const usage = (d, dq, i, iq) => ({ dailyUsageDuration: d, dailyUsageData: 0, dailyUsageImageData: i, dailyDurationQuota: dq,
        dailyDataUsageQuota: -1, dailyImageDataUsageQuota: iq });
      const cases = [
        [usage(3661, 7200, 999, 5000000), '01:01:01 / 02:00:00', false, '999 B / 5.0 MB', false],
        [usage(7201, 7200, 1500, 1000), '02:00:01 / 02:00:00', true, '1.5 kB / 1.0 kB', true],
        [usage(5, -1, 2500000, -1), '00:00:05 / 23:59:59', false, '2.5 MB / -1 B', false],
        [usage(90000, 86400, 999999, 999999), '01:00:00 / 00:00:00', true, '1000.0 kB / 1000.0 kB', false],
        [{ error: 'timeout' }, '-', false, '-', false],
      ];
      for (const [r, duration, durationRed, data, dataRed] of cases) {
        reply = r;
        await page.click('#btnUpdateUsage');
        await until(async () => (await page.textContent('#txtDuration')) === duration, duration);
        assert.equal(await page.textContent('#txtDatausage'), data);
        assert.equal((await classesOf(page, 'txtDuration')).includes('q-red'), durationRed, duration);
        assert.equal((await classesOf(page, 'txtDatausage')).includes('q-red'), dataRed, data);
      }
      const sizes = [[999, '999 B'], [1500, '1.5 kB'], [999999, '1000.0 kB'], [2500000, '2.5 MB'], [1e24, '1.0 YB'], [2e27, '2000.0 YB']];
      for (const [n, want] of sizes) assert.equal(await page.evaluate((v) => sizeText(v), n), want);
      await page.close();
    });

    await step('the update page: its states and the 1 s follow-up', async () => {
      const cases = [
        [{ hasNewUpdate: 0, isOutDate: false }, 'your version is up to date', false, true, false, false],
        [{ hasNewUpdate: 1, isOutDate: false }, 'your version is out-dated', false, false, false, true],
        [{ hasNewUpdate: 1, isOutDate: true }, 'your version is out-dated\u00a0\u00a0and CANNOT be worked now.', true, false, true, true],
        [{ hasNewUpdate: 2, isOutDate: false }, 'Latest application is being downloaded ...', true, true, false, true],
        [{ hasNewUpdate: 3, isOutDate: false }, 'Latest application is downloaded, please restart Quillo.', true, true, false, false],
      ];
      for (const [state, text, checkOff, doOff, red, follows] of cases) {
        const page = await context.newPage();
        await page.clock.install();
        await page.addInitScript(() => {
          window.opened = [];
          const open = XMLHttpRequest.prototype.open;
          XMLHttpRequest.prototype.open = function (m, u, ...rest) { window.opened.push(u); return open.call(this, m, u, ...rest); };
        });
        await page.route('**/api/app*', (route) => route.fulfill({ contentType: 'application/json',
          body: JSON.stringify({ ...state, lastCheckTime: 1700000000000 }) }));
        await page.goto(`${base}/appUpdate.html?${hp}`);
        await until(async () => (await page.textContent('#txtLastCheckStatus')) === text, text);
        assert.equal(await page.textContent('#txtLastCheckDateValue'), '2023-11-14 22:13');
        assert.equal(await page.isDisabled('#btnCheckUpdate'), checkOff, text);
        assert.equal(await page.isDisabled('#btnDoUpdate'), doOff, text);
        assert.equal((await classesOf(page, 'txtLastCheckStatus')).includes('text-danger'), red, text);
        assert.equal(await page.evaluate(() => window.opened[0]), `${base}/api/appUpdateInfo?isInternal=`);
        await page.clock.runFor(3000);
        const opened = await page.evaluate(() => window.opened.length);
        if (follows) assert.ok(opened >= 2, text + ': fetched again');
        else assert.equal(opened, 1, text + ': not fetched again');
        await page.close();
      }
    });

    await step('notice pages and one-line screens', async () => {
      const page = await context.newPage();
      const cases = [
        ['splashScreen.html?lang=zh-Hans', '#txtMsg', '程式启动中，请稍候 。。。'],
        ['splashScreen.html', '#txtMsg', 'Application is initializing .Please wait ......'],
        ['quotaExcess.html?lang=zh-Hant', '#txtMsg', '今天使用限額已用完 ，請明天再用 。'],
        ['hostOutdated.html', 'a', 'Download here'],
        ['terminated.html', 'p', 'Session is Terminated.'],
      ];
      for (const [url, sel, text] of cases) {
        await page.goto(`${base}/${url}`);
        assert.equal(await page.textContent(sel), text, url);
      }
      assert.equal(await page.title(), 'www.quillo.example');
      await page.goto(`${base}/hostOutdated.html?port=${P}`);
      assert.equal(await page.getAttribute('a', 'href'), 'https://www.quillo.example/#download');
      assert.match(await page.textContent('body'), /Please update your www\.quillo\.example/);
      await page.close();
    });

    await step('screenshots of the shell with the settings and pairing pages', async () => {
      const page = await context.newPage();
      await page.goto(`${base}/?content=settings.html`);
      const frame = await frameOf(page);
      await until(async () => (await frame.inputValue('#txtListenPort')) !== '', 'the settings');
      await page.evaluate(() => document.fonts.ready);
      await shot(page, 'settings');
      await page.click('#lnkConnect');
      const pairing = await frameOf(page);
      await pairing.waitForFunction(() => document.readyState === 'complete' && qrCanvas.width === 300, null, { timeout: LIMIT });
      await shot(page, 'pairing');
      await page.close();
    });

    await step('Quit in a browser navigates to the exit page and the main process ends', async () => {
      const page = await context.newPage();
      const reports = [];
      page.on('request', (r) => { if (r.url().includes('/api/clientTerminated')) reports.push(r.url()); });
      await page.goto(`${base}/`);
      await until(() => page.evaluate(() => connectionMode === 1), 'the event socket');
      await page.click('#lnkTermination');
      await page.waitForURL(new RegExp(`/terminated\\.html\\?port=${P}$`), { timeout: LIMIT });
      await until(() => reports.length === 1, 'the exit page reporting itself');
      assert.equal(reports[0], `${base}/api/clientTerminated?isInternal=`);
      assert.equal(await page.textContent('p'), 'Session is Terminated.');
      const [code] = await Promise.race([proc.exited,
        new Promise((_, reject) => setTimeout(() => reject(new Error('the main process did not end')), LIMIT))]);
      assert.equal(code, 0);
    });

    await step('Quit in the web view (internal mark): the title becomes "terminate" and the main process ends', async () => {
      const again = await startMain(relay.port);
      const page = await context.newPage();
      const titles = [];
      await page.exposeBinding('titleSeen', (_, t) => { titles.push(t); });
      await page.addInitScript(() => {
        new MutationObserver(() => window.titleSeen(document.title))
          .observe(document, { subtree: true, childList: true, characterData: true });
      });
      // At the end the main process sends the shell {"redirect": exit page} on its event socket,
      // racing the reply to "/terminate". The shell that gets the redirect first leaves for the
      // exit page, which is right too; to see the title path every time, the redirect is held back.
      const heldBack = [];
      await page.routeWebSocket(/\/wsIndex/, (ws) => {
        const server = ws.connectToServer();
        server.onMessage((m) => {
          if (String(m).includes('"redirect"')) heldBack.push(String(m));
          else ws.send(m);
        });
      });
      const replies = [];
      page.on('response', (r) => { if (r.url().includes('/api/terminate')) replies.push(r); });
      await page.goto(`http://127.0.0.1:${again.port}/?isInternal=webview`);
      await until(() => page.evaluate(() => connectionMode === 1), 'the event socket');
      await page.click('#lnkTermination');
      await until(() => titles.includes('terminate'), 'the title "terminate"');
      assert.equal(replies.length, 1);
      assert.deepEqual(await replies[0].json(), { termination: true, exitUrl: '' });
      assert.match(page.url(), /\/\?isInternal=webview$/);
      const [code] = await Promise.race([again.exited,
        new Promise((_, reject) => setTimeout(() => reject(new Error('the main process did not end')), LIMIT))]);
      assert.equal(code, 0);
      await page.close();
    });
  } finally {
    await browser.close();
    if (proc.child.exitCode === null) proc.child.kill('SIGTERM');
    relay.child.kill('SIGTERM');
    fs.rmSync(work, { recursive: true, force: true });
  }
  console.log(`dashboard pages: ${steps.length} steps passed; screenshots in ${shotDir}`);
}

main().then(() => process.exit(0), (e) => {
  console.log('FAILED');
  console.error(e);
  process.exit(1);
});
