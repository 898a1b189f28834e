#!/usr/bin/env node
// Writes tests/native/fixtures/url_cases.json: the answers of Node's URL class (a conformant
// implementation of the URL Standard) for inputs chosen from the Standard's awkward corners and
// from what the chat client itself parses (server addresses, link-preview hosts).
//
// Usage: node tools/urlcli/gen_fixture.js > tests/native/fixtures/url_cases.json
'use strict';

const FIELDS = ['href', 'origin', 'protocol', 'username', 'password', 'host', 'hostname', 'port', 'pathname',
  'search', 'hash'];

// Hosts where UTS #46 with the URL Standard's flags accepts what IDNA2008 alone refuses:
// symbols and emoji, hyphens anywhere (CheckHyphens off), labels over 63 octets (no DNS
// length check), and A-labels that decode to plain ASCII.
const UTS46_LENIENT = [
  'http://😀.example/', 'http://xn--ls8h.example/', 'http://-ü.example/', 'http://üa--b.example/',
  'http://ü-.example/', 'http://☃.example/',
  'http://üüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüü.example/',
  'https://%e2%98%83', 'https://%E2%98%83/x', 'http://♥.example/',
];

// Rows where UTS #46 as ICU implements it records an error that Node's own IDNA does not:
// the table records a failure there, with the reason.
const ICU_REFUSES = {
  'http://xn--ss-.example/': 'UTS #46 records an error for an A-label whose Punycode decodes to ASCII only',
};

const SPECIAL_BASE = 'http://example.org/foo/bar';
const RFC_BASE = 'http://a/b/c/d;p?q';

// [input, base] pairs; a missing base means an absolute parse.
const cases = [
  // Schemes, case and default ports.
  ['http://example.com/'], ['HTTP://EXAMPLE.COM/'], ['HtTpS://Example.COM:443/'], ['https://example.com:443/'],
  ['http://example.com:80/'], ['ws://example.com:80/'], ['wss://example.com:443/'], ['ftp://example.com:21/'],
  ['ftp://example.com:22/'], ['http://example.com:443/'], ['https://example.com:80/'], ['http://example.com'],
  ['http://example.com?'], ['http://example.com#'], ['http://example.com?#'], ['https://example.com:/'],
  ['http:example.com/'], ['http:/example.com/'], ['http:\\\\example.com\\a\\b'], ['https:///example.com/'],
  ['http:////example.com/'], ['a+b-c.d://x/'], ['1http://example.com/'], ['-x:y'], ['+x:y'],
  ['HTTP://example.com', SPECIAL_BASE], ['http:example.com', SPECIAL_BASE], ['https:example.com', SPECIAL_BASE],
  ['http:/x', SPECIAL_BASE], ['http:', SPECIAL_BASE], ['https:', SPECIAL_BASE], ['http:'], ['https:'],
  // White space: trimmed at the ends, tab and newline removed anywhere.
  ['  http://example.com/  '], ['\u0000\u001f http://example.com/\u0001'], ['h\tt\nt\rp://ex\tample.com/p\na\rth'],
  ['http://example.com/a b'], ['http://ex ample.com/'], ['http://example.com/\u00a0'], ['\u00a0http://example.com/'],
  ['http://example.com/?a\tb#c\nd'], ['ht\ntp://x/'],
  // Backslashes.
  ['http://example.com\\a\\b'], ['http:\\\\example.com/'], ['\\\\x\\y', SPECIAL_BASE], ['\\x', SPECIAL_BASE],
  ['foo://example.com\\a\\b'], ['foo:\\\\x'], ['http://example.com/a\\..\\b'],
  // User information.
  ['http://user:pass@example.com/'], ['http://user@example.com/'], ['http://:pass@example.com/'],
  ['http://user:@example.com/'], ['http://@example.com/'], ['http://:@example.com/'], ['http://a@b@c@example.com/'],
  ['http://a:b:c@example.com/'], ['http://us er:p w@example.com/'], ['http://a%40b:c%3Ad@example.com/'],
  ['http://ü:ß@example.com/'], ['http://a;b=c|d[e]^f@example.com/'], ['http://user@/'], ['http://user:pass@/'],
  ['http://@/'], ['http://a@b/c@d'], ['http://a?b@c/'], ['http://a#b@c/'], ['http://a/b@c/'],
  ['http://a\\b@c/'], ['foo://a\\b@c/'], ['https://user:pass@app.lumra.example/'], ['https://:secret@host.example/'],
  ['http://user:pass@example.com:8080/'], ['http://example.com:8080@other.example/'],
  // Hosts: forbidden code points and percent-encoding.
  ['http://exa mple.com/'], ['http://exa<mple.com/'], ['http://exa>mple.com/'], ['http://exa^mple.com/'],
  ['http://exa|mple.com/'], ['http://exa%mple.com/'], ['http://exa%25mple.com/'], ['http://exa%41mple.com/'],
  ['http://%65xample.com/'], ['http://exa%00mple.com/'], ['http://exa%20mple.com/'], ['http://exa%2fmple.com/'],
  ['http://exa%3ample.com/'], ['http://%ff.example/'], ['http://ex%c3%bcample.com/'], ['http://a_b.example/'],
  ['http://a*b.example/'], ['http://a!b$c&d.example/'], ['http://a\u007fb.example/'], ['http://a\u0001b.example/'],
  ['http://a..b/'], ['http://.example/'], ['http://example.com./'], ['http://example.com../'], ['http://./'],
  ['http://../'], ['http://[/'], ['http://]/'], ['http://a]b/'], ['http://a[b/'], ['http:// /'],
  ['foo://exa mple/'], ['foo://exa%mple/'], ['foo://exa%41mple/'], ['foo://EXAMPLE/'], ['foo://ü/'],
  ['foo://a<b/'], ['foo://a^b/'], ['foo://a|b/'], ['foo://a\u0001b/'], ['foo://a\u007fb/'], ['foo://a"b/'],
  ['foo://a{b}/'], ['foo://a`b/'], ['foo://[::1]/'], ['foo://[1.2.3.4]/'], ['foo://1.2.3.4/'], ['foo://0x7f.1/'],
  ['foo://[::1]:99/'], ['foo://:99/'], ['foo://host:99999/'], ['foo://host:/'],
  // IPv4 in every legacy form, and the overflow failures.
  ['http://127.0.0.1/'], ['http://0x7f.1/'], ['http://127.1/'], ['http://0300.0250.1.1/'], ['http://2130706433/'],
  ['http://0x7F000001/'], ['http://017700000001/'], ['http://0x7f.0.0.1/'], ['http://127.0.1/'], ['http://0/'],
  ['http://0x/'], ['http://0x.0x.0/'], ['http://00/'], ['http://08/'], ['http://09.1/'], ['http://0x1g/'],
  ['http://1.2.3.4./'], ['http://1.2.3.4../'], ['http://1.2.3.4.5/'], ['http://1.2.3.4.5./'], ['http://1.2.3/'],
  ['http://1.2/'], ['http://1.65536/'], ['http://1.16777215/'], ['http://1.16777216/'], ['http://1.2.65535/'],
  ['http://1.2.65536/'], ['http://255.255.255.255/'], ['http://256.0.0.1/'], ['http://1.256.0.1/'],
  ['http://1.2.3.256/'], ['http://4294967295/'], ['http://4294967296/'], ['http://0xffffffff/'],
  ['http://0x100000000/'], ['http://037777777777/'], ['http://040000000000/'], ['http://99999999999999999999/'],
  ['http://0x00000000000000000000007f.1/'], ['http://000000000000000000000000000177.1/'], ['http://1.2.3.09/'],
  ['http://foo.09/'], ['http://foo.1/'], ['http://foo.0x1/'], ['http://foo.1.2.3.4/'], ['http://1.2.3.4.foo/'],
  ['http://0x7f.1.foo/'], ['http://1.0x/'], ['http://1e1/'], ['http://1.2.3.4:80/'], ['http://%30x7f.1/'],
  ['http://127.0.0.1./'], ['http://127%2e0%2e0%2e1/'], ['http://１２７.０.０.１/'], ['http://0x7f。0。0。1/'],
  ['http://10.0.0.1:3000/'], ['http://192.168.0.1/'], ['http://0177.0.0.1/'], ['http://127.0.0.2/'],
  ['file://127.1/x'], ['ws://0x7f.1:8080/'],
  // IPv6: compression, embedded IPv4, failures.
  ['http://[::1]/'], ['http://[::]/'], ['http://[0:0:0:0:0:0:0:0]/'], ['http://[0:0:0:0:0:0:0:1]/'],
  ['http://[1:0:0:0:0:0:0:0]/'], ['http://[1:0:0:2:0:0:0:3]/'], ['http://[1:0:0:2:0:0:3:4]/'],
  ['http://[1:0:2:0:3:0:4:0]/'], ['http://[1:2:3:4:5:6:7:8]/'], ['http://[1:2:3:4:5:6:7::]/'],
  ['http://[::2:3:4:5:6:7:8]/'], ['http://[1:2:3:4:5:6:7:8:9]/'], ['http://[1::2::3]/'], ['http://[:1]/'],
  ['http://[1:]/'], ['http://[1:::2]/'], ['http://[::ffff:127.0.0.1]/'], ['http://[::127.0.0.1]/'],
  ['http://[::ffff:7f00:1]/'], ['http://[64:ff9b::1.2.3.4]/'], ['http://[::1.2.3]/'], ['http://[::1.2.3.4.5]/'],
  ['http://[::1.2.3.256]/'], ['http://[::01.2.3.4]/'], ['http://[::1.2.3.04]/'], ['http://[::0.0.0.0]/'],
  ['http://[1:2:3:4:5:6:1.2.3.4]/'], ['http://[1:2:3:4:5:6:7:1.2.3.4]/'], ['http://[::1.]/'],
  ['http://[::.1.2.3]/'], ['http://[FEDC:BA98:7654:3210:FEDC:BA98:7654:3210]/'], ['http://[fe80::1%25eth0]/'],
  ['http://[00001::1]/'], ['http://[0001::1]/'], ['http://[::1]:8080/'], ['http://[::1]:80/'],
  ['http://[::1]x/'], ['http://[::1/'], ['http://::1]/'], ['http://[]/'], ['http://[:]/'], ['http://[::]]/'],
  ['http://[1::]/'], ['http://[g::1]/'], ['http://[::1 ]/'], ['http://[fc00::1]/'], ['http://[2001:db8::]/'],
  ['http://[1:1:0:0:1:0:0:1]/'], ['http://[0:1:0:1:0:1:0:1]/'], ['http://[::ffff:0:0]/'], ['file://[::1]/x'],
  // IDNA.
  ['http://bücher.example/'], ['http://BÜCHER.example/'], ['http://faß.example/'], ['http://ＥＸＡＭＰＬＥ.com/'],
  ['http://example。com/'], ['http://example．com/'], ['http://example｡com/'], ['http://xn--bcher-kva.example/'],
  ['http://XN--BCHER-KVA.example/'], ['http://xn--a.example/'], ['http://xn--.example/'], ['http://xn--/'],
  ['http://a.b\u00ad.example/'], ['http://\u00ad/'], ['http://a\u200d.example/'], ['http://a\u200c.example/'],
  ['http://%ef%bc%a1.example/'], ['http://%C3%BC.example/'], ['http://%c3.example/'], ['http://日本.example/'],
  ['http://español.example/'], ['http://ελληνικά.example/'], ['http://русский.example/'], ['http://a.ü/'],
  ['http://a_b.ü/'], ['http://-x.ü/'], ['http://ab--c.ü/'], ['http://x-.ü/'], ['http://\ufffd/'],
  ['http://a\u3002/'], ['http://Ⅻ.example/'], ['http://ﬁ.example/'], ['http://x\u0308.example/'],
  ['http://xn--zca.example/'], ['https://xn--mnchen-3ya.example/'],
  ...UTS46_LENIENT.map((input) => [input]),
  ...Object.keys(ICU_REFUSES).map((input) => [input]),
  // Ports.
  ['http://example.com:8080/'], ['http://example.com:0/'], ['http://example.com:00080/'],
  ['http://example.com:000000000000000000080/'], ['http://example.com:65535/'], ['http://example.com:65536/'],
  ['http://example.com:99999999999999999999/'], ['http://example.com:8a/'], ['http://example.com:-1/'],
  ['http://example.com: 80/'], ['http://example.com:+80/'], ['http://example.com::80/'], ['http://:80/'],
  ['http://example.com:80:80/'], ['http://example.com:8080?x'], ['http://example.com:8080#x'],
  ['http://example.com:8080\\x'], ['foo://example.com:8080\\x'], ['http://example.com:\t80/'],
  ['http://localhost:3000'], ['http://127.0.0.1:8787/api'], ['file://host:80/'],
  // Paths: dot segments, their encoded forms and percent-encoding.
  ['http://example.com/a/./b/../c'], ['http://example.com/a/b/..'], ['http://example.com/a/b/.'],
  ['http://example.com/..'], ['http://example.com/../../a'], ['http://example.com/%2e'], ['http://example.com/%2E/'],
  ['http://example.com/a/%2e%2e/b'], ['http://example.com/a/.%2E/b'], ['http://example.com/a/%2e./b'],
  ['http://example.com/a/%2E%2e'], ['http://example.com/a/..%2f/b'], ['http://example.com/a/%2e%2e%2e/b'],
  ['http://example.com/a/...'], ['http://example.com/a/.../'], ['http://example.com/.a/..b/'],
  ['http://example.com/a/%252e%252e/b'], ['http://example.com//a//b//'], ['http://example.com/a/./'],
  ['http://example.com/ /"/</>/`/{/}/^/|/[/]/\'/%/'], ['http://example.com/ä/€/𝄞'], ['http://example.com/%zz/%4/%41'],
  ['http://example.com/a?b'], ['http://example.com/\u0000\u001f\u007f'], ['http://example.com/;a=b,c'],
  ['http://example.com/a#b/../c'], ['http://example.com/a/..?x'], ['http://example.com/a/.#x'],
  ['foo://host/a/./b/../c'], ['foo://host/%2e/x'], ['foo://host/ /"/</>/`/{/}/^/|/'], ['foo:/a/../../b'],
  ['foo:/.//x'], ['foo:/..//x'], ['foo://host/..//x'], ['foo:////x'], ['foo:///x'], ['foo://'], ['foo:///'],
  // Queries and fragments.
  ['http://example.com/?a=b&c=d'], ['http://example.com/?a b'], ['http://example.com/?"<>#x'],
  ['http://example.com/?\''], ['foo://host/?\''], ['foo:x?\''], ['http://example.com/?ä€'],
  ['http://example.com/?%zz%41'], ['http://example.com/?`{}|^'], ['http://example.com/??#?'],
  ['http://example.com/?\u0000\u007f'], ['http://example.com/#a b"<>`'], ['http://example.com/#ä'],
  ['http://example.com/##'], ['http://example.com/#?'], ['http://example.com/#{}|^\'%'], ['foo:x#a b'],
  ['http://example.com/#\u0000\u007f'], ['http://example.com/?#'],
  // Relative references, RFC 3986 section 5.4 and more.
  ['g:h', RFC_BASE], ['g', RFC_BASE], ['./g', RFC_BASE], ['g/', RFC_BASE], ['/g', RFC_BASE], ['//g', RFC_BASE],
  ['?y', RFC_BASE], ['g?y', RFC_BASE], ['#s', RFC_BASE], ['g#s', RFC_BASE], ['g?y#s', RFC_BASE], [';x', RFC_BASE],
  ['g;x', RFC_BASE], ['g;x?y#s', RFC_BASE], ['', RFC_BASE], ['.', RFC_BASE], ['./', RFC_BASE], ['..', RFC_BASE],
  ['../', RFC_BASE], ['../g', RFC_BASE], ['../..', RFC_BASE], ['../../', RFC_BASE], ['../../g', RFC_BASE],
  ['../../../g', RFC_BASE], ['../../../../g', RFC_BASE], ['/./g', RFC_BASE], ['/../g', RFC_BASE],
  ['g.', RFC_BASE], ['.g', RFC_BASE], ['g..', RFC_BASE], ['..g', RFC_BASE], ['./../g', RFC_BASE],
  ['./g/.', RFC_BASE], ['g/./h', RFC_BASE], ['g/../h', RFC_BASE], ['g;x=1/./y', RFC_BASE],
  ['g;x=1/../y', RFC_BASE], ['g?y/./x', RFC_BASE], ['g?y/../x', RFC_BASE], ['g#s/./x', RFC_BASE],
  ['g#s/../x', RFC_BASE], ['http:g', RFC_BASE], ['https:g', RFC_BASE], ['%2e%2e/g', RFC_BASE], ['\t', RFC_BASE],
  ['  ', RFC_BASE], ['//', RFC_BASE], ['///', RFC_BASE], ['//user@host/x', RFC_BASE], ['\\\\host\\x', RFC_BASE],
  ['/\\host/x', RFC_BASE], ['\\/host/x', RFC_BASE], ['?', RFC_BASE], ['#', RFC_BASE], ['://x', RFC_BASE],
  ['x', 'http://example.com'], ['x', 'http://example.com/'], ['../../x', 'http://example.com/a'],
  ['?x=1', 'https://app.lumra.example/api/v1/login'], ['/api/v1/channels', 'https://app.lumra.example/'],
  ['api/v1', 'https://app.lumra.example/'], ['//cdn.example/x.png', 'https://app.lumra.example/a'],
  ['https://other.example/x', 'https://app.lumra.example/'], ['http://x/', 'file:///C:/a'],
  ['ws://example.com/x', SPECIAL_BASE], ['x', 'foo://host/a/b'], ['../x', 'foo://host/a/b'], ['/x', 'foo://host/a/b'],
  ['?x', 'foo://host/a/b'], ['#x', 'foo://host/a/b'], ['//other/x', 'foo://host/a/b'], ['\\x', 'foo://host/a/b'],
  ['x', 'foo:/a/b'], ['x', 'foo:opaque'], ['#x', 'foo:opaque'], ['#x', 'foo:opaque?q#f'], ['?x', 'foo:opaque'],
  ['', 'foo:opaque'], ['x', 'data:text/plain,hi'], ['#frag', 'mailto:a@b'], ['x', 'http://a/b?q#f'],
  ['#', 'http://a/b?q#f'], ['', 'http://a/b?q#f'], ['?', 'http://a/b?q#f'], ['x'], ['/x'], ['//x/y'], ['?x'], ['#x'],
  ['', SPECIAL_BASE], ['..', 'http://a/'], ['../..', 'http://a/b'], ['a/..', 'http://a/'],
  // file URLs and Windows drive letters.
  ['file:///C:/dir/file'], ['file:///c|/dir/file'], ['file:C:/x'], ['file:/C:/x'], ['file://C:/x'],
  ['file:///C:/../x'], ['file:///C:/a/../../x'], ['file:///C:/..'], ['file:///C:'], ['file:///C:/'],
  ['file:///C|'], ['file:///CC:/x'], ['file:///1:/x'], ['file:///C:x'], ['file:c:\\dir\\file'],
  ['file://localhost/x'], ['file://LOCALHOST/x'], ['file://localhost./x'], ['file://example.com/x'],
  ['file://EXAMPLE.com/x'], ['file://ex ample/x'], ['file://ü/x'], ['file://%41/x'], ['file:x'], ['file:/x'],
  ['file://x'], ['file:///x'], ['file:////x'], ['file://///x'], ['file:.'], ['file:..'], ['file:'], ['file:?q'],
  ['file:#f'], ['file://host'], ['file://host?q'], ['file://user@host/x'], ['file:\\\\host\\share\\x'],
  ['file:///x/./y/../z'], ['file:///%2e%2e/x'], ['FILE:///X'], ['file://C|/x'], ['file:///C%3A/x'],
  ['file:///C%7C/x'], ['x', 'file:///C:/a/b'], ['/x', 'file:///C:/a/b'], ['//host/x', 'file:///C:/a/b'],
  ['D:/x', 'file:///C:/a/b'], ['D|', 'file:///C:/a/b'], ['..', 'file:///C:/'], ['../../..', 'file:///C:/a/b'],
  ['?q', 'file:///C:/a/b'], ['#f', 'file:///C:/a/b'], ['', 'file:///C:/a/b?q#f'], ['x', 'file://host/a/b'],
  ['/x', 'file://host/a/b'], ['file:x', 'file:///a/b'], ['file:/x', 'file://host/a'], ['file:', 'file:///a/b?q'],
  ['\\x', 'file:///a/b'], ['C|/x', 'file://host/a'], ['/C|/x', 'file://host/a'], ['//C:/x', 'file:///a'],
  ['x', 'file:///'], ['file:?x', 'file:///a/b?q'], ['file:#x', 'file:///a/b?q'], ['c:/x', 'http://a/b'],
  // Non-special schemes and opaque paths.
  ['mailto:someone@example.com'], ['mailto:Some One <a@b>'], ['data:text/plain,Hello World'],
  ['data:,a b #x y'], ['javascript:alert(1)'], ['JavaScript:void(0)'], ['urn:isbn:0451450523'],
  ['about:blank'], ['tel:+1-555'], ['sms:'], ['foo:'], ['foo:bar'], ['foo: bar'], ['foo:bar baz  ?q'],
  ['foo:ä'], ['foo:\u0001\u007f'], ['foo:a/../b'], ['foo:%2e%2e'], ['foo:/'], ['foo:/a/b'], ['foo://host'],
  ['foo://host:123'], ['foo://u:p@host/p'], ['foo://@host/'], ['foo://host?q#f'], ['foo://?q'], ['foo://#f'],
  ['foo:/.//not-a-host/'], ['foo:/..//not-a-host/'], ['lumra://app/index.html'], ['blob:https://a.example/uuid'],
  ['blob:http://a.example:8080/x'], ['blob:foo://a/x'], ['blob:null/x'], ['blob:ftp://a/x'],
  ['web+demo:/.//not-a-host/'], ['sc:\\../'], ['sc::a@example.net'], ['sc:/pa/pa'], ['sc:?x'], ['sc:#x'],
  // Origins.
  ['ws://example.com:8080/x'], ['wss://example.com/x'], ['ftp://user:pass@example.com/x'],
  ['https://app.lumra.example'], ['https://app.lumra.example:8443/x?y#z'], ['file:///etc/passwd'],
  // Classic awkward inputs around authorities, full-width forms and file bases.
  ['http::@c:29', SPECIAL_BASE], ['http://&a:foo(b]c@d:2/'], ['http://::@c@d:2'], ['http://foo.com:b@d/'],
  ['http://a:b@c\\'], ['http://%zz@a/'], ['http://a`{}@x/'], ['http:/x', 'https://a/'], ['https:/x', 'https://a/b'],
  ['http://[::1]:'], ['foo://[x]/'], ['foo:x?\'"'], ['http://a＜b/'], ['http://％４１.com/'],
  ['http://%ef%bc%85%ef%bc%94%ef%bc%91.com/'], ['http://０Ｘｃ０．０２５０．０１/'], ['http://[0:0::0:0:8]/'],
  ['http://xn--1ug/'], ['//', 'file:///a/b'], ['\\\\server\\file', 'file:///a/b'], ['file:/..'], ['file:///../..'],
  ['file://localhost'], ['/c:/foo/bar', 'file:///c:/baz/qux'], ['/c|/foo/bar', 'file:///c:/baz/qux'],
  ['file:/C|/'], ['file://C|'], ['C|', 'file://host/dir/file'], ['C|#', 'file://host/dir/file'],
  ['C|?', 'file://host/dir/file'], ['C|/', 'file://host/dir/file'], ['C|\\', 'file://host/dir/file'],
  ['C', 'file://host/dir/file'], ['C|a', 'file://host/dir/file'], ['file:///localhost//cat'],
  ['/\\//\\/a/../', 'file:///'], ['//localhost/x', 'file:///a'], ['file://spider///'], ['file:\\\\//'],
  ['file:\\\\\\\\'], ['file:\\\\?fox'], ['file:\\\\#guppy'], ['file://host/C:/x/..'],
  ['..', 'file:///C:'], ['file:..', 'http://www.example.com/test'], ['/', 'file://h/C:/a/b'],
  ['test', 'file:///tmp/mock/path'], ['test?test', 'file:///tmp/mock/path?x'],
  ['http://example.com/foo%2Fbar'], ['http://example.com/%7Efoo'], ['http://example.com////../..'],
  ['http://example.com/foo/%2e%2'], ['http://example.com/foo/%2e./%2e%2e/.%2e/%2e.bar'],
  ['http://www/foo%2Ehtml'], ['http://www/foo/%2E/html'], ['http://user:pass@/'], ['http://a.b.c.d.e.1/'],
  ['  \t', 'http://a/b'], [':foo.com/', SPECIAL_BASE], [':', SPECIAL_BASE], [':a', SPECIAL_BASE], [':/', SPECIAL_BASE],
  [':#', SPECIAL_BASE], ['#/', SPECIAL_BASE], ['#\\', SPECIAL_BASE], ['#;?', SPECIAL_BASE], ['?', SPECIAL_BASE],
  ['/', SPECIAL_BASE], [':23', SPECIAL_BASE], ['/:23', SPECIAL_BASE], ['::', SPECIAL_BASE], ['::23', SPECIAL_BASE],
  ['foo://', SPECIAL_BASE], ['http://a:b@c:29/d'], ['http::@c:29'], ['http://&a:foo(b]c@d:2/'],
  ['http://::@c@d:2'], ['http://foo.com:b@d/'], ['http://foo.com/\\@', SPECIAL_BASE], ['http:\\\\foo.com\\', SPECIAL_BASE],
  ['http:\\\\a\\b:c\\d@foo.com\\', SPECIAL_BASE], ['foo:/', SPECIAL_BASE], ['foo:/bar.com/', SPECIAL_BASE],
  ['foo://///////', SPECIAL_BASE], ['foo://///////bar.com/', SPECIAL_BASE], ['foo:////://///', SPECIAL_BASE],
  ['c:/foo', SPECIAL_BASE], ['//foo/bar', SPECIAL_BASE], ['http://foo/path;a??e#f#g'], ['http://foo/abcd?efgh?ijkl'],
  ['http://foo/abcd#foo?bar'], ['[61:24:74]:98', SPECIAL_BASE], ['http:[61:27]/:foo', SPECIAL_BASE],
  ['http://[1::2]:3:4', SPECIAL_BASE], ['http://2001::1', SPECIAL_BASE], ['http://2001::1]', SPECIAL_BASE],
  ['http://2001::1]:80', SPECIAL_BASE], ['http://[2001::1]', SPECIAL_BASE], ['http://[::127.0.0.1]', SPECIAL_BASE],
  ['http://[0:0:0:0:0:0:13.1.68.3]', SPECIAL_BASE], ['http://[2001::1]:80', SPECIAL_BASE],
  ['http:/example.com/', SPECIAL_BASE], ['ftp:/example.com/', SPECIAL_BASE], ['https:/example.com/', SPECIAL_BASE],
  ['madeupscheme:/example.com/', SPECIAL_BASE], ['file:/example.com/', SPECIAL_BASE], ['ftps:/example.com/', SPECIAL_BASE],
  ['ws:/example.com/', SPECIAL_BASE], ['wss:/example.com/', SPECIAL_BASE], ['data:/example.com/', SPECIAL_BASE],
  ['javascript:/example.com/', SPECIAL_BASE], ['mailto:/example.com/', SPECIAL_BASE], ['ftp:example.com/', SPECIAL_BASE],
  ['madeupscheme:example.com/', SPECIAL_BASE], ['ws:example.com/', SPECIAL_BASE], ['/a/b/c', 'http://example.org/foo/bar'],
  ['/a/ /c', SPECIAL_BASE], ['/a%2fc', SPECIAL_BASE], ['/a/%2f/c', SPECIAL_BASE], ['#β', SPECIAL_BASE],
  ['data:text/html,test#test', SPECIAL_BASE], ['tel:1234567890', SPECIAL_BASE], ['ssh://example.com/foo/bar.git', 'http://example.org/'],
  ['http://example.com/foo/../../..'], ['http://example.com/foo/../../../ton'], ['http://example.com/foo/..bar'],
  ['http://example.com/foo/bar/../ton/../../a'], ['http://example.com/foo/../../..'], ['http://example.com/\u00c2\u00a9zbar'],
  ['http://example.com/foo%00%51'], ['http://example.com/(%28:%3A%29)'], ['http://example.com/%3A%3a%3C%3c'],
  ['http://example.com/foo\tbar'], ['http://example.com\\\\foo\\\\bar'], ['http://example.com/%7Ffp3>*i'],
  ['http://[www.google.com]/'], ['http://host/?\'', 'http://a/'], ['notspecial://host/?\''],
  ['non-special://host\\a'], ['non-special://[1:2:0:0:5:0:0:0]/'], ['non-special://[1:2::3]:80/'],
  ['non-special://[:80/'], ['non-special://test:@test/x'], ['non-special://:@test/x'], ['non-special:opaque  #hi'],
  ['non-special:opaque  ?hi'], ['non-special:opaque \t\t  \t#hi'], ['data:space    ?query'], ['sc:\\../'],
  ['sc::a@example.net'], ['sc:/a/b/../c'], ['sc://ñ.test/'], ['x', 'sc://ñ'], ['sc:\u0000/'], ['sc://\u0000/'],
  ['sc:// /'], ['sc://%/'], ['sc://@/'], ['sc://te@s:t@/'], ['sc://:/'], ['sc://:12/'], ['sc://[/'], ['sc://\\/'],
  ['sc://]/'], ['x', 'sc://ñ/a'], ['../x', 'sc://ñ/a/b'], ['sc:', 'https://example.org/foo/bar'],
  ['asdf://%43%7C/'], ['asdf://%43|/'], ['asdf://ab:99999/'], ['ws://ex%41mple/'], ['wss://[1:2]/'],
  // Failures of every kind.
  [''], ['http://'], ['http:///'], ['https://'], ['http://?x'], ['http://#x'], ['http://:/'], ['http://user@'],
  ['//example.com/'], ['/path'], ['example.com'], ['http'], [':'], ['http://a:b@c:d/'], ['ftp://'],
  ['ws://'], ['http:\\\\'], ['file://%/'], ['file://[/'], ['file://a:b/'], ['http://a b/'], ['foo://a b/'],
  ['http://ex\u0000ample/'], ['http://[::1]:65536/'], ['http://example.com:65536'], ['x', 'foo:opaque'],
];

function describe(input, base) {
  try {
    const url = base === undefined ? new URL(input) : new URL(input, base);
    const out = {};
    for (const f of FIELDS) out[f] = url[f];
    return out;
  } catch {
    return { failure: true };
  }
}

const seen = new Set();
const table = [];
for (const [input, base] of cases) {
  const key = JSON.stringify([input, base]);
  if (seen.has(key)) continue;
  seen.add(key);
  const row = { input };
  if (base !== undefined) row.base = base;
  if (ICU_REFUSES[input]) Object.assign(row, { failure: true, reason: ICU_REFUSES[input] });
  else Object.assign(row, describe(input, base));
  table.push(row);
}

process.stdout.write('[\n' + table.map((row) => '  ' + JSON.stringify(row)).join(',\n') + '\n]\n');
