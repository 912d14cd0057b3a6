// A real browser posts the example site's vornap forms through kesto, signs
// its guest book (the native service guestbook.dll over SQLite), uses its
// Java notes page, posts a PHP form and follows its redirect with the PHP
// session kept, and loads static files as a browser does: a module script
// and an SVG by their types, a reload revalidated, a UTF-8 name, a folder URL
// without its slash and a missing folder; and Basic credentials with ":" and
// "ö" in their passwords.
// Usage: node forms.test.mjs KESTO_BIN VORNAP_BIN SOURCE_DIR GUESTBOOK_DLL
// Lays out an install folder from examples/site on a free loopback port, starts
// kesto in the console, drives Debian's chromium headless (no browser is
// downloaded) and checks the page each form leads to. Exits non-zero on any
// failure and always stops kesto.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';

const require = createRequire(path.join(path.dirname(fileURLToPath(import.meta.url)), 'package.json'));
const { chromium } = require('playwright-core');

const [kestoBin, vornapBin, sourceDir, guestbookDll] = process.argv.slice(2);
if (!kestoBin || !vornapBin || !sourceDir || !guestbookDll) {
  console.error('usage: forms.test.mjs KESTO_BIN VORNAP_BIN SOURCE_DIR GUESTBOOK_DLL');
  process.exit(2);
}
const browserPath = process.env.CHROMIUM || '/usr/bin/chromium';

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function canConnect(port) {
  return new Promise((resolve) => {
    const c = net.connect({ host: '127.0.0.1', port }, () => { c.destroy(); resolve(true); });
    c.once('error', () => resolve(false));
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The example installation with its paths moved into dir and the given port.
function layOut(dir, port) {
  const site = path.join(sourceDir, 'examples', 'site');
  const moved = (text) => text.replaceAll('/opt/kesto', dir);
  const ini = moved(fs.readFileSync(path.join(site, 'kesto.ini'), 'utf8'))
    .replace(/^listen_port=.*$/m, `listen_port=${port}`);
  fs.writeFileSync(path.join(dir, 'kesto.ini'), ini);
  fs.writeFileSync(path.join(dir, 'log.ini'), moved(fs.readFileSync(path.join(site, 'log.ini'), 'utf8')));
  fs.cpSync(path.join(site, 'htdocs'), path.join(dir, 'htdocs'), { recursive: true });
  fs.cpSync(path.join(site, 'cgi-bin'), path.join(dir, 'cgi-bin'), { recursive: true });
  fs.copyFileSync(kestoBin, path.join(dir, 'kesto'));
  fs.chmodSync(path.join(dir, 'kesto'), 0o755);
  // The class path "lib/*": the build's jars and the JDBC driver.
  fs.cpSync(path.join(path.dirname(kestoBin), 'lib'), path.join(dir, 'lib'), { recursive: true, dereference: true });
  fs.copyFileSync(vornapBin, path.join(dir, 'cgi-bin', 'vornap.cgi'));
  fs.chmodSync(path.join(dir, 'cgi-bin', 'vornap.cgi'), 0o755);
  fs.copyFileSync(guestbookDll, path.join(dir, 'cgi-bin', 'guestbook.dll'));
  execFileSync('sqlite3', [path.join(dir, 'guestbook.db')], { input: fs.readFileSync(path.join(site, 'guestbook.sql')) });
  // A PHP application run by Debian's php-cgi, as written for any server.
  fs.appendFileSync(path.join(dir, 'kesto.ini'), '\n[cgi_interpreters]\nphp=/usr/bin/php-cgi\n');
  fs.mkdirSync(path.join(dir, 'sessions'));
  fs.writeFileSync(path.join(dir, 'cgi-bin', 'app.php'), `<?php
session_save_path('${path.join(dir, 'sessions')}');
session_start();
$_SESSION['n'] = ($_SESSION['n'] ?? 0) + 1;
if ($_SERVER['REQUEST_METHOD'] === 'POST') {
    header('Location: /cgi-bin/app.php?done=' . urlencode($_POST['name'] ?? ''));
    exit;
}
echo '<!doctype html><title>app</title><p id="n">', $_SESSION['n'], '</p>',
    '<p id="done">', htmlspecialchars($_GET['done'] ?? ''), '</p>',
    '<form method="post" action="/cgi-bin/app.php"><input id="name" name="name"><button id="send">send</button></form>';
`);
}

async function stopKesto(kesto) {
  if (!kesto || kesto.exitCode !== null || kesto.signalCode !== null) return;
  const ended = new Promise((r) => kesto.once('exit', r));
  kesto.kill('SIGINT');
  if (await Promise.race([ended.then(() => true), sleep(5000).then(() => false)])) return;
  kesto.kill('SIGKILL');
  await ended;
}

// kesto of the folder dir in the console, once it listens on port.
async function startKesto(dir, port) {
  const tmp = path.join(dir, 'tmp');
  fs.mkdirSync(tmp, { recursive: true });
  const started = spawn(path.join(dir, 'kesto'), ['-m', 'debug'], {
    cwd: dir,
    env: { ...process.env, TMP: tmp },
    stdio: ['ignore', fs.openSync(path.join(dir, 'kesto.out'), 'w'), 'inherit'],
  });
  started.on('error', (e) => failures.push(`kesto did not start: ${e.message}`));
  let listening = false;
  for (let i = 0; i < 100 && !listening && started.exitCode === null; i++) {
    listening = await canConnect(port);
    if (!listening) await sleep(100);
  }
  if (!listening) throw new Error(`kesto did not listen on port ${port}`);
  return started;
}

// A second installation in dir/auth that asks every request for Basic
// credentials (kesto.ini in UTF-8: the settings read it as 1252).
function layOutAuth(dir, port) {
  const auth = path.join(dir, 'auth');
  fs.mkdirSync(path.join(auth, 'htdocs'), { recursive: true });
  fs.mkdirSync(path.join(auth, 'cgi-bin'));
  fs.writeFileSync(path.join(auth, 'htdocs', 'index.html'), '<!doctype html><title>let in</title>\n');
  fs.writeFileSync(path.join(auth, 'kesto.ini'), [
    '[kesto]', `document_root=${auth}/htdocs`, `listen_port=${port}`, 'lang=sv', 'skin=blue',
    `accesslog=${auth}/access.log`, 'cgi_dir=cgi-bin', 'logout_redirect_url=/', 'log=1', 'auth=1', 'java=0',
    '[session]', 'session_size=10', 'session_timeout=600', '[odbcpool]', 'pool_connect=', 'pool_size_jdbc=0',
    '[users]', 'colon=a:b:c', 'umlaut=s\u00f6der', '',
  ].join('\n'));
  fs.copyFileSync(kestoBin, path.join(auth, 'kesto'));
  fs.chmodSync(path.join(auth, 'kesto'), 0o755);
  return auth;
}

const failures = [];
function expectEqual(what, actual, expected) {
  if (actual !== expected) failures.push(`${what}: got ${JSON.stringify(actual)}, expected ${JSON.stringify(expected)}`);
  else console.log(`ok - ${what}`);
}

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kesto-browser-'));
let kesto;
let kestoAuth;
let browser;
try {
  const port = await freePort();
  layOut(dir, port);
  // the server keeps uploads in a folder "kesto" below its temp folder (dir/tmp):
  // not the install folder, which holds the program of that name
  kesto = await startKesto(dir, port);

  browser = await chromium.launch({ executablePath: browserPath, headless: true, args: ['--no-sandbox'] });
  const page = await browser.newPage();
  page.setDefaultTimeout(15000);
  const base = `http://127.0.0.1:${port}`;
  const result = async () => (await page.textContent('body')).trim();

  await page.goto(`${base}/vornap.html`);
  expectEqual('the forms page is served', await page.title(), 'vornap - kesto');

  await page.fill('#get-test', 'hello world & more');
  await Promise.all([page.waitForNavigation(), page.click('#get-send')]);
  expectEqual('GET form', await result(), 'test=hello world & more');
  expectEqual('GET form reached the program', new URL(page.url()).pathname, '/cgi-bin/vornap.cgi');

  await page.goto(`${base}/vornap.html`);
  await page.fill('#post-test', 'hej & <b>du</b>');
  await Promise.all([page.waitForNavigation(), page.click('#post-send')]);
  expectEqual('POST form, the value shown as text', await result(), 'test=hej & <b>du</b>');
  expectEqual('POST form, no markup from the value', await page.locator('b').count(), 0);

  await page.goto(`${base}/vornap.html`);
  await page.fill('#multipart-test', 'uploaded with a file');
  await page.setInputFiles('#multipart-file', {
    name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('line one\r\nline two\r\n'),
  });
  await Promise.all([page.waitForNavigation(), page.click('#multipart-send')]);
  expectEqual('multipart form with a file', await result(), 'test=uploaded with a file');
  const uploads = path.join(dir, 'tmp', 'kesto');
  // the folder is there: the file was saved in it
  expectEqual('vornap left nothing in the upload folder', fs.readdirSync(uploads).join(','), '');

  await page.goto(`${base}/guestbook.html`);
  await Promise.all([page.waitForNavigation(), page.click('#open-book')]);
  expectEqual('the guest book opens', await page.title(), 'Guest book');
  expectEqual('a new session has signed nothing', await page.textContent('#count'), '0');
  for (const [n, who] of [[1, 'Åsa <i>'], [2, 'Bo']]) {
    await page.fill('#name', who);
    await page.fill('#message', `entry ${n} from ${who}`);
    await Promise.all([page.waitForNavigation(), page.click('#sign')]);
    expectEqual(`entry ${n} is listed first`, await page.textContent('#entries li:first-child b'), who);
    expectEqual(`the session's count after entry ${n}`, await page.textContent('#count'), String(n));
  }
  expectEqual('no markup from an entry', await page.locator('#entries i').count(), 0);
  await page.goto(`${base}/cgi-bin/guestbook.dll`);
  expectEqual('the session keeps its count', await page.textContent('#count'), '2');
  expectEqual('the entries stay', await page.locator('#entries li').count(), 3);

  // The Java service: notes in SQLite, the count of this visitor's in the session.
  // A new visitor: the guest book's session is a native one, which keeps no Java data.
  const visitor = await (await browser.newContext()).newPage();
  visitor.setDefaultTimeout(15000);
  await visitor.goto(`${base}/`);
  await Promise.all([visitor.waitForNavigation(), visitor.click('a[href="/cgi-bin/examples.Notes.class"]')]);
  expectEqual('the notes page is served', await visitor.title(), 'Notes - kesto');
  expectEqual('a new session has added nothing', await visitor.textContent('#notes-added'),
    'You added 0 notes in this session.');
  for (const note of ['first note', 'second & <last>']) {
    await visitor.fill('#notes-text', note);
    await Promise.all([visitor.waitForNavigation(), visitor.click('#notes-add')]);
  }
  expectEqual('the notes are listed, newest first', (await visitor.locator('#notes li').allTextContents()).join('|'),
    'second & <last> 127.0.0.1|first note 127.0.0.1');
  expectEqual('the session counted them', await visitor.textContent('#notes-added'),
    'You added 2 notes in this session.');
  await visitor.fill('#notes-text', ' ');
  await Promise.all([visitor.waitForNavigation(), visitor.click('#notes-add')]);
  expectEqual('an empty note is refused', await visitor.textContent('#notes-error'), 'Write something first.');
  await visitor.goto(`${base}/cgi-bin/examples.Notes.class`);
  expectEqual('the count survives between requests', await visitor.textContent('#notes-added'),
    'You added 2 notes in this session.');

  // A PHP form: the redirect after its POST is followed, and the PHP session
  // (its cookie) counts every request of this visitor.
  const php = await (await browser.newContext()).newPage();
  php.setDefaultTimeout(15000);
  const phpStatus = {};
  php.on('response', (r) => { phpStatus[`${r.request().method()} ${new URL(r.url()).search}`] = r.status(); });
  await php.goto(`${base}/cgi-bin/app.php`);
  expectEqual('the PHP page is served', await php.textContent('#n'), '1');
  await php.fill('#name', 'Åsa & Bo');
  await Promise.all([php.waitForURL(/done=/), php.click('#send')]);
  expectEqual('the POST was answered with a redirect', phpStatus['POST '], 302);
  expectEqual('the browser followed it with a GET', new URL(php.url()).searchParams.get('done'), 'Åsa & Bo');
  expectEqual('the page after the redirect shows the name', await php.textContent('#done'), 'Åsa & Bo');
  expectEqual('the session counted the GET, the POST and the redirected GET', await php.textContent('#n'), '3');
  await php.reload();
  expectEqual('the session keeps counting', await php.textContent('#n'), '4');

  // Static files: types from the system's table, a reload that revalidates.
  fs.writeFileSync(path.join(dir, 'htdocs', 'mod.mjs'), "document.getElementById('m').textContent = 'module ran';\n");
  fs.writeFileSync(path.join(dir, 'htdocs', 'pic.svg'),
    '<svg xmlns="http://www.w3.org/2000/svg" width="40" height="30"><rect width="40" height="30"/></svg>\n');
  fs.writeFileSync(path.join(dir, 'htdocs', 'static.html'),
    '<!doctype html><title>static</title><p id="m">no module</p>' +
    '<img id="pic" src="/pic.svg"><script type="module" src="/mod.mjs"></script>\n');
  fs.writeFileSync(path.join(dir, 'htdocs', 'caf\u00e9.html'), '<!doctype html><title>caf\u00e9</title>\n');
  const statics = await (await browser.newContext()).newPage();
  statics.setDefaultTimeout(15000);
  const types = {};
  statics.on('response', (r) => { types[new URL(r.url()).pathname] = r.headers()['content-type']; });
  await statics.goto(`${base}/static.html`);
  await statics.waitForFunction(() => document.getElementById('m').textContent === 'module ran');
  expectEqual('a module script runs', await statics.textContent('#m'), 'module ran');
  expectEqual('the module script came as JavaScript', types['/mod.mjs'], 'text/javascript');
  expectEqual('an SVG shows as a picture', await statics.evaluate(() => document.getElementById('pic').naturalWidth), 40);
  expectEqual('the SVG came as an image', types['/pic.svg'], 'image/svg+xml');
  await statics.reload();
  const access = fs.readFileSync(path.join(dir, 'access.log'), 'utf8').split('\n');
  expectEqual('the reload revalidated the page with 304',
    access.some((l) => l.includes('"GET /static.html HTTP/1.1" 304 ')), true);
  const cafe = await statics.goto(`${base}/caf\u00e9.html`);
  expectEqual('a UTF-8 file name is served', `${cafe.status()} ${await statics.title()}`, '200 caf\u00e9');
  await statics.goto(`${base}/docs`);
  expectEqual('a folder URL leads to its slash', new URL(statics.url()).pathname, '/docs/');
  const missing = await statics.goto(`${base}/nosuchdir/x.html`);
  const missingText = await statics.textContent('body');
  expectEqual('a missing folder is a 404', missing.status(), 404);
  expectEqual('the 404 page names no path of the server', missingText.includes(dir), false);

  // Basic credentials as the browser sends them: a password with ":" and one with a letter beyond ASCII.
  const authPort = await freePort();
  const authDir = layOutAuth(dir, authPort);
  kestoAuth = await startKesto(authDir, authPort);
  const authBase = `http://127.0.0.1:${authPort}`;
  for (const [username, password, status] of [['colon', 'a:b:c', 200], ['umlaut', 's\u00f6der', 200],
                                              ['umlaut', 'soder', 401]]) {
    const context = await browser.newContext({ httpCredentials: { username, password } });
    const signed = await context.newPage();
    signed.setDefaultTimeout(15000);
    const reply = await signed.goto(`${authBase}/index.html`);
    expectEqual(`Basic credentials ${username}:${password}`, reply.status(), status);
    await context.close();
  }
} catch (e) {
  failures.push(`error: ${e.stack || e}`);
} finally {
  if (browser) await browser.close().catch(() => {});
  await stopKesto(kesto);
  await stopKesto(kestoAuth);
  if (failures.length) {
    for (const out of [path.join(dir, 'kesto.out'), path.join(dir, 'auth', 'kesto.out')])
      if (fs.existsSync(out)) console.error(`kesto output:\n${fs.readFileSync(out, 'utf8')}`);
  }
  fs.rmSync(dir, { recursive: true, force: true });
}

for (const f of failures) console.error(`not ok - ${f}`);
process.exit(failures.length ? 1 : 0);
