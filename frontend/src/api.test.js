// @vitest-environment node
// The HTTP client against a real HTTP server on loopback.
import http from 'node:http';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { apiBase, createClient, failureText, fileUrl, loadFailureText } from './api';
import { requestFailureAlert } from './alerts';

let server;
let base;
const seen = [];

beforeAll(async () => {
  server = http.createServer((req, res) => {
    seen.push({ url: req.url, authorization: req.headers.authorization });
    if (req.url === '/api/login' || req.url === '/api/refused') {
      res.writeHead(401, { 'Content-Type': 'application/json; charset=utf-8' });
      res.end('{"error":"invalid token"}');
    } else if (req.url.startsWith('/api/file?key=deviceData')) {
      res.writeHead(500, { 'Content-Type': 'application/json; charset=utf-8' });
      res.end('{"error":"open data/devicedata.json: no such file or directory"}');
    } else if (req.url === '/api/empty') {
      res.writeHead(502, { 'Content-Type': 'application/json' });
      res.end('{"detail":"gateway"}');
    } else {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end('{"text":"ok"}');
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  base = `http://127.0.0.1:${server.address().port}`;
});

afterAll(() => new Promise((resolve) => server.close(resolve)));

describe('apiBase', () => {
  it.each([
    ['http://127.0.0.1:3000', 'http://127.0.0.1:8081'],
    ['http://localhost:3000', 'http://localhost:8081'],
    ['http://10.3000.0.1:8081', 'http://10.3000.0.1:8081'],
    ['http://gateway:30001', 'http://gateway:30001'],
    ['http://gateway', 'http://gateway'],
  ])('%s uses %s', (origin, expected) => {
    expect(apiBase(origin)).toBe(expected);
  });
});

describe('client', () => {
  it('sends the stored token as bearer, and nothing without one', async () => {
    let token = 'abc.def.ghi';
    const client = createClient(base, () => token);
    await client.get('version');
    token = null;
    await client.get('version');
    expect(seen.slice(-2)).toEqual([
      { url: '/version', authorization: 'Bearer abc.def.ghi' },
      { url: '/version', authorization: undefined },
    ]);
  });

  it('states a failed query with method, address and the server text', async () => {
    const client = createClient(base, () => null);
    const error = await client.get(fileUrl('deviceData')).catch((e) => e);
    expect(failureText(error)).toBe(
      `Failed to query GET ${base}/api/file?key=deviceData\nopen data/devicedata.json: no such file or directory`,
    );
    expect(loadFailureText(error)).toBe('open data/devicedata.json: no such file or directory');
    const alert = requestFailureAlert(error);
    expect(alert).toMatchObject({
      variant: 'danger',
      heading: 'Request failed with status code 500',
      timeout: 5000,
    });
    expect(alert.message).toBe(failureText(error));
  });

  it('uses the upper-case method and falls back when the body has no error text', async () => {
    const client = createClient(base, () => null);
    const error = await client.post('api/empty', 'x').catch((e) => e);
    expect(failureText(error)).toBe(
      `Failed to query POST ${base}/api/empty\nRequest failed with status code 502`,
    );
    expect(loadFailureText(error)).toBe('{"detail":"gateway"}');
  });

  it('reports an unreachable server with the client error', async () => {
    const closed = http.createServer();
    await new Promise((resolve) => closed.listen(0, '127.0.0.1', resolve));
    const port = closed.address().port;
    await new Promise((resolve) => closed.close(resolve));
    const client = createClient(`http://127.0.0.1:${port}`, () => null);
    const error = await client.get('api/system/restart').catch((e) => e);
    expect(failureText(error)).toMatch(
      new RegExp(`^Failed to query GET http://127\\.0\\.0\\.1:${port}/api/system/restart\\n.*ECONNREFUSED`),
    );
  });
});

describe('refused token', () => {
  it.each([
    ['a refused token ends the session', 'get', 'api/refused', 'tok.en.1', ['tok.en.1']],
    ['a refused login is no session end', 'post', 'api/login', 'tok.en.1', []],
    ['nothing ends without a token', 'get', 'api/refused', null, []],
    ['another failure is no session end', 'get', 'api/file?key=deviceData', 'tok.en.1', []],
    ['a success is no session end', 'get', 'version', 'tok.en.1', []],
  ])('%s', async (_, method, url, token, expected) => {
    const refused = [];
    const client = createClient(
      base,
      () => token,
      (t) => refused.push(t),
    );
    const result = await client[method](url).catch((e) => e);
    expect(refused).toEqual(expected);
    if (expected.length > 0) {
      // The caller still sees the failure with the server text.
      expect(result.response.status).toBe(401);
      expect(failureText(result)).toBe(`Failed to query GET ${base}/api/refused\ninvalid token`);
    }
  });
});
