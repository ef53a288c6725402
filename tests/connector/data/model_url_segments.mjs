// Writes model_url_segments.json: the Models URL of each identifier as Node's
// WHATWG URL implementation makes it when the identifier is set as the last
// path segment, with "%", "/" and "\" percent-encoded first so that the
// identifier stays one segment. The program's own encoding is tested against
// this file. Run with Node 20: node model_url_segments.mjs > model_url_segments.json
//
// Left out: "." and ".." (a dot segment, which the standard removes however
// it is written) and TAB, LF and CR (which the standard's parser drops).
const base = 'https://api.openai.com/v1/models/';
const identifiers = [
  'gpt-6.1-sol',
  'claude-opus-5',
  '../admin',
  'a/b',
  'a\\b',
  '50%',
  '%2e%2e',
  'a?b#c',
  'a b',
  'caf\u00e9',
  '\u{1F600}',
  'a"<>`{}',
  '|^[]',
  "~!$&'()*+,;=:@",
  '\u0001\u001f\u007f',
  '...',
];

const vectors = identifiers.map((identifier) => {
  const url = new URL(base);
  const segment = identifier.replace(/%/g, '%25').replace(/\//g, '%2F').replace(/\\/g, '%5C');
  url.pathname = '/v1/models/' + segment;
  return { identifier, url: url.href };
});
process.stdout.write(JSON.stringify(vectors, null, 1) + '\n');
