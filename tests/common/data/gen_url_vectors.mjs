// Writes url_vectors.json: what Node's WHATWG URL implementation makes of
// each input. The C++ parser and the URL checks are tested against this file.
// Run from anywhere with Node 20: node gen_url_vectors.mjs
import { writeFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { dirname, join } from 'node:path';

const inputs = [
  // Plain and upper-case
  'https://example.com',
  'https://example.com/',
  'HTTPS://EXAMPLE.COM/A/B',
  'HtTpS://ExAmPlE.CoM',
  'https://Example.COM/Path?Query=Value#Frag',
  'https://example.com./',
  'https://example..com/',
  'https://.example.com/',
  'http://example.com',
  'ws://example.com/socket',
  'wss://example.com:443/',
  'ftp://example.com:21/file',
  'ftp://example.com:2121/file',
  // Whitespace and controls
  '  https://example.com/  ',
  '\u0000\u001fhttps://example.com/\u0001',
  '\thttps://exa\tmple.com/pa\nth?q\r=1#f\tg',
  'https://exam\nple.com/',
  'https://example.com/a b',
  'https://example.com/?a b',
  'https://example.com/#a b',
  'https://exa mple.com/',
  'https://example.com/\u00a0x',
  '\u00a0https://example.com/',
  'https://example.com/\u0001\u007f',
  // Scheme forms
  'https:example.com',
  'https:/example.com',
  'https:///example.com',
  'https:\\\\example.com\\a\\b',
  'https://\\example.com/',
  'https:',
  'https://',
  'https:///',
  'https://?x',
  'https://#x',
  'example.com',
  '//example.com',
  '/path',
  '1https://example.com',
  'h+t.t-p://example.com/',
  'web+app://host/path',
  'foo://',
  'foo:///x',
  'foo://a/b/../c',
  'foo:/.//x',
  'foo://host:99/p?q#f',
  'foo://Host.EXAMPLE/p',
  'foo://ho st/',
  'foo://h%20st/',
  'foo://[::1]/',
  'foo://[x]/',
  'foo:a b ',
  'foo:a b?x',
  'mailto:Someone@Example.com',
  'data:text/plain,Hello%20World',
  'javascript:alert(1)',
  'urn:isbn:0451450523',
  'sc:\\../',
  // file
  'file:///C:/x',
  'file:///C|/x',
  'file://host/C:/x',
  'file://localhost/x',
  'file://LOCALHOST/x',
  'file:c:\\x',
  'file:///a/../../b',
  'file:///C:/../..',
  'file://C:/x',
  'file:',
  'file://host.example/share',
  // Userinfo
  'https://user@example.com/',
  'https://user:pass@example.com/',
  'https://user:@example.com/',
  'https://:pass@example.com/',
  'https://@example.com/',
  'https://:@example.com/',
  'https://a@b@example.com/',
  'https://us er:pa ss@example.com/',
  'https://us%20er:p%40ss@example.com/',
  'https://ü:ß@example.com/',
  'https://user:pa:ss@example.com/',
  'https://u;s=e[r]^|:p@example.com/',
  'https://user@/',
  'https://user@:443/',
  'https://user:pass@/path',
  // Ports
  'https://example.com:443',
  'https://example.com:443/',
  'https://example.com:0443/',
  'https://example.com:8443/',
  'https://example.com:80/',
  'http://example.com:80/',
  'http://example.com:443/',
  'https://example.com:/',
  'https://example.com:',
  'https://example.com:0/',
  'https://example.com:65535/',
  'https://example.com:65536/',
  'https://example.com:99999999999999999999/',
  'https://example.com:-1/',
  'https://example.com:44a/',
  'https://example.com: 443/',
  'https://example.com:443:443/',
  'https://:443/',
  'wss://example.com:80/',
  // IPv4
  'https://127.0.0.1/',
  'https://0x7f.1/',
  'https://0x7F.0x1/',
  'https://127.1/',
  'https://127.0.1/',
  'https://2130706433/',
  'https://0177.0.0.1/',
  'https://0177.0.0.01/',
  'https://0x7f000001/',
  'https://0x/',
  'https://0x.0x.0/',
  'https://00/',
  'https://08/',
  'https://09.1/',
  'https://0xg/',
  'https://256.0.0.1/',
  'https://1.256.0.1/',
  'https://1.2.3.256/',
  'https://1.2.65535/',
  'https://1.2.65536/',
  'https://1.16777215/',
  'https://1.16777216/',
  'https://4294967295/',
  'https://4294967296/',
  'https://0xffffffff/',
  'https://0x100000000/',
  'https://1.2.3.4.5/',
  'https://1.2.3.4./',
  'https://1.2.3.4../',
  'https://1.2.3/',
  'https://1..2/',
  'https://.1.2/',
  'https://example.1/',
  'https://example.0x1/',
  'https://example.09/',
  'https://1.example/',
  'https://1e1/',
  'https://0x1.example/',
  'https://%31%32%37.0.0.1/',
  'https://127.0.0.1%2e/',
  'https://１２７.０.０.１/',
  'foo://127.1/',
  // IPv6
  'https://[::1]/',
  'https://[0:0:0:0:0:0:0:1]/',
  'https://[::]/',
  'https://[1:0:0:0:0:0:0:0]/',
  'https://[2001:DB8::1]/',
  'https://[2001:db8:0:0:1:0:0:1]/',
  'https://[2001:0:0:1:0:0:0:1]/',
  'https://[1:0:0:2:0:0:3:4]/',
  'https://[1:2:3:4:5:6:7:8]/',
  'https://[1:2:3:4:5:6:7:8:9]/',
  'https://[1:2:3:4:5:6:7]/',
  'https://[1::2::3]/',
  'https://[:1]/',
  'https://[1:]/',
  'https://[::ffff:192.168.0.1]/',
  'https://[::127.0.0.1]/',
  'https://[::1.2.3]/',
  'https://[::1.2.3.4.5]/',
  'https://[::01.2.3.4]/',
  'https://[::1.2.3.256]/',
  'https://[1:2:3:4:5:6:1.2.3.4]/',
  'https://[1:2:3:4:5:6:7:1.2.3.4]/',
  'https://[::1%25eth0]/',
  'https://[fe80::1%eth0]/',
  'https://[::1]:443/',
  'https://[::1]:8443/',
  'https://[::1/',
  'https://::1]/',
  'https://[00001::]/',
  'https://[0001::]/',
  'https://[g::]/',
  'https://[::1]x/',
  'https://x[::1]/',
  // Percent-encoding in the host
  'https://ex%61mple.com/',
  'https://EX%41MPLE.com/',
  'https://ex%2Eample.com/',
  'https://exa%20mple.com/',
  'https://exa%25mple.com/',
  'https://exa%mple.com/',
  'https://exa%2fmple.com/',
  'https://%C3%BC.example/',
  'https://%C3.example/',
  'https://%FF.example/',
  'https://%00.example/',
  // Forbidden host code points
  'https://exa<mple.com/',
  'https://exa>mple.com/',
  'https://exa^mple.com/',
  'https://exa|mple.com/',
  'https://exa[mple.com/',
  'https://exa]mple.com/',
  'https://exa@mple.com/',
  'https://exa\u007fmple.com/',
  'https://exa_mple.com/',
  'https://exa$mple.com/',
  'https://exa"mple.com/',
  'https://exa{mple}.com/',
  'https://exa*mple.com/',
  'https://-example-.com/',
  'https://ex--ample.com/',
  // IDN
  'https://münchen.de/',
  'https://MÜNCHEN.DE/',
  'https://faß.de/',
  'https://xn--mnchen-3ya.de/',
  'https://XN--MNCHEN-3YA.DE/',
  'https://xn--zca.com/',
  'https://例え.テスト/',
  'https://ａｂｃ.com/',
  'https://a。b.com/',
  'https://ﬁ.com/',
  'https://Ⅻ.com/',
  'https://ü.com./',
  'https://a_b.ü.com/',
  'https://xn--a.com/',
  'https://xn--.com/',
  'https://xn--ls8h.la/',
  'https://xn--mnchen-3yb.de/',
  'https://a\u200db.com/',
  'https://a\u200cb.com/',
  'https://\u0301a.com/',
  'https://\u00ad.com/',
  'https://a\u00adb.com/',
  'https://\ufeffexample.com/',
  'https://%E2%80%8D.com/',
  'https://ü\u0020x.com/',
  'https://ü<x.com/',
  'https://ü%25x.com/',
  'https://mañana.com/',
  'https://ñ.127.0.0.1/',
  'https://ü.1/',
  'https://عربي.com/',
  'https://a.عربي/',
  'https://ǅ.com/',
  'https://☃.net/',
  'https://💩.la/',
  'https://ü-.com/',
  'https://-ü.com/',
  'https://üa--b.com/',
  'https://ab--cd.xn--mnchen-3ya.de/',
  'https://ü' + 'a'.repeat(70) + '.com/',
  'https://' + 'a'.repeat(70) + '.com/',
  'https://\u3002/',
  'https://\uff0e\uff0e/',
  'https://xn--ü.com/',
  'https://a.xn--/',
  // Path, dot segments and percent-encoding
  'https://example.com/a/./b',
  'https://example.com/a/../b',
  'https://example.com/a/b/..',
  'https://example.com/a/b/.',
  'https://example.com/..',
  'https://example.com/../../a',
  'https://example.com/a/%2e/b',
  'https://example.com/a/%2E%2e/b',
  'https://example.com/a/.%2e/b',
  'https://example.com/a/%2e./b',
  'https://example.com/a/b/%2e%2e',
  'https://example.com/a/b/%2e%2e?q',
  'https://example.com/a/b/.?q',
  'https://example.com/a/b/..#f',
  'https://example.com/a%2eb/',
  'https://example.com/a%2fb',
  'https://example.com/a\\b\\..\\c',
  'https://example.com//a//b',
  'https://example.com/^x`{}|',
  'https://example.com/"<>',
  'https://example.com/ü€😀',
  'https://example.com/%',
  'https://example.com/%zz',
  'https://example.com/%C3%BC',
  'https://example.com/a;b=c,d',
  'https://example.com/...',
  'https://example.com/.../',
  'https://example.com/.%2E%2e/',
  // Query and fragment
  'https://example.com?',
  'https://example.com/?',
  'https://example.com/#',
  'https://example.com/?#',
  'https://example.com/#?',
  'https://example.com/?a=1&b=2',
  'https://example.com/?q=\'"<>`{}^',
  'foo://example.com/?q=\'"<>`',
  'https://example.com/?ü€',
  'https://example.com/?q#f#g',
  'https://example.com/#f?g',
  'https://example.com/#"<>`\'{}',
  'https://example.com/#ü',
  'https://example.com/?%zz',
  'https://example.com/#%zz',
  'https://example.com/?\\',
  'https://example.com/#\\',
  // Mixed
  'https://user:pass@EXAMPLE.com:443/a/../b?x=1#y',
  'https://example.com:443?q',
  'https://example.com:443#f',
  'https://example.com\\path',
  'https://example.com?q=1/2',
  'https://example.com#f/g',
  'https://a.b.c.d.e.example/',
  // Non-special schemes
  'foo://host:99999/',
  'foo://host:65535/',
  'foo://%41/',
  'foo://ü/',
  'foo://a%zzb/',
  'foo://h\\x/',
  'foo://h^x/',
  'foo://h|x/',
  'foo://h<x/',
  'foo:/a/./b/../c',
  'foo:/a/%2e%2E/c',
  'foo:?q',
  'foo:#f',
  'foo:',
  'foo:/',
  'foo://user:pass@host/',
  'foo://[1::]/',
  'foo://[1:2]/',
  'foo:/\\x',
  'foo://:1/',
  'foo://@h/',
  'foo://h/a\\b',
  'foo://h/p?q=\'',
  'foo:/..//x',
  'foo://h/../..//x',
  'foo:a/../b',
  'foo:\u00e9 \u0001\u007f',
  'foo:a?\u00e9 \u0001',
  'sc://\u00f1.com/',
  'sc://x/\u0000/',
  // Tabs and controls inside the scheme and authority
  'ht\ttps://example.com/',
  'https:\t//example.com/',
  'https:/\t/example.com/',
  'https://exa\r\nmple.com/',
  'https://example.com:4\t43/',
  '\u0001\u0002 https://example.com/ \u0003\u0004',
  '\u000bhttps://example.com/',
  'https://example.com/#\u0000',
  'https://example.com/?\u0000',
  'https://example.com/\u0000',
  // More userinfo
  'https://%40:%3A@example.com/',
  'https://a:b:c@d@example.com/',
  'https://user@host@evil.example/',
  'https://example.com/@evil.example',
  'https://example.com?@evil.example',
  'https://example.com#@evil.example',
  'https://evil.example\\@example.com/',
  'https://user%3Apass@example.com/',
  'https://\u00fc\u00df:\u20ac@example.com/',
  'https://a\tb:c\nd@example.com/',
  'https://us`er:p{a}ss@example.com/',
  // More IPv4
  'https://0x7f.1./',
  'https://0.0.0.0/',
  'https://0/',
  'https://0x/',
  'https://0X7F.0X0.0X0.0X1/',
  'https://127%2E0%2E0%2E1/',
  'https://%ef%bc%91%ef%bc%92%ef%bc%97.0.0.1/',
  'https://127.0.0.1.example/',
  'https://example.127.0.0.1/',
  'https://1.2.3.4.5.example/',
  'https://00000000000000000000000000000000001/',
  'https://0x00000000000000000000000000000000001/',
  'https://999999999999999999999/',
  'https://1.0x/',
  'https://1.0x./',
  'https://0xx/',
  'https://1.2.3.0009/',
  'https://1.2.3.0008/',
  'https://1.2.3.07/',
  'http://192.168.1.1:8080/x',
  'https://ü.0x1/',
  'https://ü.99/',
  // More IPv6
  'https://[::ffff:1.2.3.4]/',
  'https://[0:0:1:0:0:1:0:0]/',
  'https://[1:0:1:0:1:0:1:0]/',
  'https://[1:0:0:1:0:0:0:1]/',
  'https://[0:0:0:1:0:0:0:0]/',
  'https://[::1:2:3:4:5:6:7]/',
  'https://[1:2:3:4:5:6:7::]/',
  'https://[1:2:3:4:5:6:7:8::]/',
  'https://[::1:2:3:4:5:6:7:8]/',
  'https://[1:2:3:4:5:6::8]/',
  'https://[::%31]/',
  'https://[ ::1]/',
  'https://[::1 ]/',
  'https://[FFFF::ABCD]/',
  'https://[::0.0.0.0]/',
  'https://[::1.2.3.4x]/',
  'https://[::1.2..3]/',
  'https://[::.1.2.3]/',
  'https://[1:2:3:4:5:6:7:8:1.2.3.4]/',
  'https://[:::]/',
  'https://[]/',
  'https://[/',
  'https://]/',
  'https://[::1]]/',
  'https://[[::1]]/',
  'https://[::1]:/',
  'https://[::1]:80/',
  'http://[::1]:80/',
  'https://[v1.x]/',
  // More IDN
  'https://xn--MNCHEN-3ya.de/',
  'https://ｘｎ--mnchen-3ya.de/',
  'https://ς.com/',
  'https://Σ.com/',
  'https://İ.com/',
  'https://\u2f00.com/',
  'https://a\uff61b.com/',
  'https://a\u2024b.com/',
  'https://\u00e9.example/',
  'https://e\u0301.example/',
  'https://%C3%A9.example/',
  'https://%65%CC%81.example/',
  'https://\u0080.com/',
  'https://\ufffd.com/',
  'https://\u200b.com/',
  'https://a\u200bb.com/',
  'https://\u0627\u0644\u0639\u0631\u0628\u064a\u0629.example/',
  'https://\u05d0\u05d1.example/',
  'https://\u05d0a.example/',
  'https://\u0628\u200c\u0628.example/',
  'https://\ud55c\uad6d.example/',
  'https://xn--3e0b707e.example/',
  'https://xn--xn--3e0b707e.example/',
  'https://xn---.example/',
  'https://xn--ss-ia.example/',
  'https://xn--fa-hia.de/',
  'https://\u00fc' + 'a'.repeat(300) + '.com/',
  'https://' + 'ab.'.repeat(100) + '\u00fc/',
  'https://\u00fc..com/',
  'https://\u00fc.com../',
  // More paths
  'https://example.com/%2e%2e%2f',
  'https://example.com/a/%2E%2E',
  'https://example.com/a/..%2f',
  'https://example.com/a/b/c/../../../../d',
  'https://example.com/./',
  'https://example.com/.',
  'https://example.com/a/.//b',
  'https://example.com/\u00e9/%C3%A9/',
  'https://example.com/\ud83d\ude00?\ud83d\ude00#\ud83d\ude00',
  'https://example.com/C|/x',
  'https://example.com/a#b#c',
  'https://example.com/a?b?c',
  // Deployment-style origins and authentication URLs
  'https://api.velmo.test',
  'https://api.velmo.test/',
  'https://api.velmo.test/api',
  'https://api.velmo.test:443',
  'https://api.velmo.test:8443',
  'https://api.velmo.test?',
  'https://api.velmo.test#',
  'https://api.velmo.test/?x',
  'https://user@api.velmo.test',
  'https://api.velmo.test/.',
  'https://api.velmo.test/a/..',
  'https://abcdefghij0123456789.supabase.co',
  'https://ABCDEFGHIJ0123456789.SUPABASE.CO',
  'https://abcdefghij0123456789.supabase.co/',
  'https://abcdefghij012345678.supabase.co',
  'https://abcdefghij01234567890.supabase.co',
  'https://abcdefghij-123456789.supabase.co',
  'https://abcdefghij_123456789.supabase.co',
  'https://abcdefghij0123456789.supabase.com',
  'https://abcdefghij0123456789.supabase.co.',
  'https://abcdefghij0123456789.supabase.co:443',
  'https://abcdefghij%30123456789.supabase.co',
  'https://abcdefghij０123456789.supabase.co',
  'http://abcdefghij0123456789.supabase.co',
  // External links: white space of every kind, lengths
  'https://example.com/ ',
  ' https://example.com/',
  'https://example.com/a\nb',
  'https://example.com/a\u000bb',
  'https://example.com/a\u000cb',
  'https://example.com/a\u0085b',
  'https://example.com/a\u1680b',
  'https://example.com/a\u2000b',
  'https://example.com/a\u200ab',
  'https://example.com/a\u200bb',
  'https://example.com/a\u2028b',
  'https://example.com/a\u2029b',
  'https://example.com/a\u202fb',
  'https://example.com/a\u205fb',
  'https://example.com/a\u3000b',
  'https://example.com/a\u180eb',
  'https://example.com/a\u0000b',
  'https://localhost/',
  'https://intranet/',
  'https://example/',
  'https://example./',
  'https://.example/',
  'https://xn--mnchen-3ya.de',
  'https://example.com/' + 'a'.repeat(2028),
  'https://example.com/' + 'a'.repeat(2029),
  'https://example.com/' + '\u00e9'.repeat(1014),
  'https://example.com/' + '\u00e9'.repeat(1014) + 'a',
];

// Random inputs built from the pieces the parser's states react to, from a
// fixed seed so that the file only changes when this script does.
function randomInputs(count, seed) {
  let state = seed >>> 0;
  const next = () => {
    state = (state * 1664525 + 1013904223) >>> 0;
    return state;
  };
  const pick = (list) => list[next() % list.length];
  const schemes = ['https:', 'http:', 'HTTPS:', 'wss:', 'ftp:', 'file:', 'foo:', 'h:', ''];
  const pieces = [
    '//', '/', '\\', '\\\\', '@', ':', '::', '[', ']', '.', '..', '%2e', '%2E', '%', '%41', '%zz', '%C3%BC',
    '?', '#', '0x', '0', '1', '7f', '255', '256', '65535', '65536', '443', '8443', 'a', 'B', 'ex', 'example', 'com',
    'xn--', 'mnchen-3ya', '\u00fc', '\u00df', '\u3002', '\uff0e', '\u200d', '\u00a0', ' ', '\t', '\n',
    '\u0000', '\u007f', "'", '"', '<', '>', '^', '`', '{', '|', '-', '_', '~', '=', ';', ',',
  ];
  const out = [];
  for (let i = 0; i < count; i++) {
    let text = pick(schemes);
    if (next() % 4 !== 0) text += '//';
    const n = 1 + (next() % 9);
    for (let k = 0; k < n; k++) text += pick(pieces);
    out.push(text);
  }
  return out;
}
inputs.push(...randomInputs(1200, 20261214));

// Random numeric hosts: IPv6 addresses written with and without "::", with
// zero runs of every length and embedded IPv4 tails, and IPv4 addresses of
// one to four parts in every base, some damaged or out of range.
function randomNumericHosts(count, seed) {
  let state = seed >>> 0;
  const next = () => {
    state = (state * 1664525 + 1013904223) >>> 0;
    return state;
  };
  const below = (n) => Math.floor((next() / 2 ** 32) * n);
  const out = [];
  for (let i = 0; i < count; i++) {
    if (below(2) === 0) {
      const pieces = [];
      for (let k = 0; k < 8; k++) pieces.push(below(3) === 0 ? below(0x10000) : 0);
      let groups = pieces.map((p) => {
        const hex = p.toString(16);
        return below(4) === 0 ? hex.toUpperCase().padStart(4, '0') : hex;
      });
      let text;
      if (below(3) === 0) {
        const tail = `${below(300)}.${below(256)}.${below(256)}.${below(256)}`;
        groups = groups.slice(0, 6);
        groups.push(tail);
      }
      if (below(2) === 0) {
        const from = below(groups.length);
        const to = from + below(groups.length - from + 1);
        text = groups.slice(0, from).join(':') + '::' + groups.slice(to).join(':');
      } else {
        text = groups.join(':');
      }
      if (below(8) === 0) text = text.replace(/:[^:]*$/, '');
      if (below(10) === 0) text += ':';
      out.push(`https://[${text}]/`);
    } else {
      const n = 1 + below(4);
      const parts = [];
      for (let k = 0; k < n; k++) {
        const last = k === n - 1;
        const limit = last ? 256 ** (5 - n) : 256;
        const value = below(6) === 0 ? limit + below(1000) : below(limit);
        const form = below(4);
        if (form === 0) parts.push('0x' + value.toString(16));
        else if (form === 1) parts.push('0' + value.toString(8));
        else if (form === 2 && below(6) === 0) parts.push('0' + value.toString(10) + '9');
        else parts.push(value.toString(10));
      }
      out.push(`https://${parts.join('.')}${below(6) === 0 ? '.' : ''}/`);
    }
  }
  return out;
}
inputs.push(...randomNumericHosts(600, 4242));

// The program's rule for links that may be opened in the browser, applied
// to what Node's parser makes of the text.
function externalCheck(input) {
  const bytes = Buffer.byteLength(input, 'utf8');
  if (bytes < 1 || bytes > 2048) return null;
  if (/\p{White_Space}/u.test(input)) return null;
  let u;
  try { u = new URL(input); } catch { return null; }
  if (u.host === '') return null;
  if (u.protocol !== 'https:') return null;
  if (u.username !== '' || u.password !== '') return null;
  if (u.port !== '') return null;
  if (isIpAddress(u.hostname)) return null;
  if (!u.hostname.includes('.')) return null;
  return u.href;
}

function isIpAddress(hostname) {
  return hostname.startsWith('[') || /^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$/.test(hostname);
}

// The rule for the deployment's URLs: a bare https origin; the
// authentication URL also has a 20-character project reference.
function deploymentCheck(input, authentication) {
  let u;
  try { u = new URL(input); } catch { return false; }
  if (u.host === '' || u.protocol !== 'https:') return false;
  if (isIpAddress(u.hostname) || u.port !== '') return false;
  if (u.username !== '' || u.password !== '') return false;
  if (u.pathname !== '/') return false;
  if (u.href.includes('?') || u.href.includes('#')) return false;
  if (!authentication) return true;
  return /^[A-Za-z0-9]{20}\.supabase\.co$/.test(u.hostname);
}

const records = inputs.map((input) => {
  const checks = {
    external: externalCheck(input),
    deployment_origin: deploymentCheck(input, false),
    deployment_authentication: deploymentCheck(input, true),
  };
  try {
    const u = new URL(input);
    return {
      input,
      href: u.href,
      protocol: u.protocol,
      username: u.username,
      password: u.password,
      hostname: u.hostname,
      port: u.port,
      pathname: u.pathname,
      search: u.search,
      hash: u.hash,
      ...checks,
    };
  } catch {
    return { input, failure: true, ...checks };
  }
});

const here = dirname(fileURLToPath(import.meta.url));
const document = { generator: `node ${process.version} URL`, vectors: records };
writeFileSync(join(here, 'url_vectors.json'), JSON.stringify(document, null, 1) + '\n');
console.log(`${records.length} vectors`);
