// Runs the splash page's inline script on a stand-in document and checks the
// language switch: Persian stays as shipped, every other language gets the
// English texts, right-to-left only for Arabic.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';

const page = readFileSync(process.env.TOVRA_SPLASH, 'utf8');
const script = page.match(/<script>([\s\S]*?)<\/script>/)[1];
const shipped = (id) => page.match(new RegExp(`id="${id}">([^<]*)<`))[1];
const title = page.match(/<title>([^<]*)<\/title>/)[1];

function run(qxLang, navigatorLanguage) {
  const elements = { n: { textContent: shipped('n') }, e: { textContent: shipped('e') } };
  const html = { lang: 'fa', dir: 'rtl' };
  const document = {
    title,
    documentElement: html,
    getElementById: (id) => elements[id] ?? null,
  };
  const window = { document };
  if (qxLang !== undefined) window.__QX_LANG = qxLang;
  if (navigatorLanguage !== undefined) window.navigator = { language: navigatorLanguage };
  vm.runInNewContext(script, { window, document, navigator: window.navigator });
  return { lang: html.lang, dir: html.dir, n: elements.n.textContent, e: elements.e.textContent,
           title: document.title };
}

const persian = { lang: 'fa', dir: 'rtl', n: shipped('n'), e: shipped('e'), title };
const english = (lang, dir) => ({ lang, dir, n: 'Tovra Maps', e: 'Tovra', title: 'Tovra Maps' });

const cases = [
  ['fa', undefined, persian],
  ['FA-ir', 'en-US', persian],
  ['en', 'fa-IR', english('en', 'ltr')],
  ['ar', undefined, english('ar', 'rtl')],
  ['ar-EG', undefined, english('ar', 'rtl')],
  ['de-DE', undefined, english('de', 'ltr')],
  ['EN', undefined, english('en', 'ltr')],
  // An empty page language falls back to the browser's, then to Persian.
  ['', 'en-GB', english('en', 'ltr')],
  ['', 'fa', persian],
  ['', undefined, persian],
  [undefined, 'ar-SA', english('ar', 'rtl')],
  [undefined, '', persian],
];

for (const [qx, nav, want] of cases) {
  test(`__QX_LANG=${JSON.stringify(qx)} navigator=${JSON.stringify(nav)}`, () => {
    assert.deepEqual(run(qx, nav), want);
  });
}

test('the shipped page is Persian, right to left', () => {
  assert.match(page, /<html lang="fa" dir="rtl">/);
  assert.equal(title, '\u0646\u0642\u0634\u0647\u0654 \u062a\u0648\u0648\u0631\u0627');
});
