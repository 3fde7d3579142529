import { beforeEach, describe, expect, it } from 'vitest';
import { clearToken, decodeClaims, isLoggedIn, readToken, storeToken } from './auth';

function b64url(text) {
  const bytes = new TextEncoder().encode(text);
  return btoa(String.fromCharCode(...bytes))
    .replace(/\+/g, '-')
    .replace(/\//g, '_')
    .replace(/=+$/, '');
}

const header = b64url('{"alg":"HS512","kid":"OauthTokenSecret","typ":"JWT"}');
const claims = {
  iss: 'kestor-lorawan-modbus-gateway',
  sub: 'ädmin?>>',
  aud: [''],
  exp: 1791000000,
  iat: 1759464000,
};
const goodToken = `${header}.${b64url(JSON.stringify(claims))}.c2ln`;

describe('decodeClaims', () => {
  it('decodes the middle part as base64url JSON, also with "-", "_" and UTF-8', () => {
    expect(b64url(JSON.stringify(claims))).toMatch(/[-_]/);
    expect(decodeClaims(goodToken)).toEqual(claims);
  });

  it('ignores the expiry', () => {
    const expired = `${header}.${b64url('{"exp":1}')}.x`;
    expect(decodeClaims(expired)).toEqual({ exp: 1 });
    expect(isLoggedIn(expired)).toBe(true);
  });

  it.each([
    ['no token', null],
    ['empty text', ''],
    ['one part only', header],
    ['empty middle part', `${header}..sig`],
    ['middle part not base64', `${header}.%%%.sig`],
    ['middle part not JSON', `${header}.${b64url('not json')}.sig`],
    ['middle part a JSON array', `${header}.${b64url('[1,2]')}.sig`],
    ['middle part JSON null', `${header}.${b64url('null')}.sig`],
    ['middle part a JSON string', `${header}.${b64url('"x"')}.sig`],
    ['middle part invalid UTF-8', `${header}.${btoa('\xff\xfe{}')}.sig`],
  ])('gives no claims and no login for %s', (_, token) => {
    expect(decodeClaims(token)).toBeNull();
    expect(isLoggedIn(token)).toBe(false);
  });
});

describe('token storage', () => {
  beforeEach(() => window.localStorage.clear());

  it('stores the token and removes an empty refresh token', () => {
    window.localStorage.setItem('refresh_token', 'old');
    storeToken(goodToken, '');
    expect(readToken()).toBe(goodToken);
    expect(window.localStorage.getItem('refresh_token')).toBeNull();
  });

  it('logout removes both keys', () => {
    storeToken(goodToken, 'r');
    expect(window.localStorage.getItem('refresh_token')).toBe('r');
    clearToken();
    expect(readToken()).toBeNull();
    expect(window.localStorage.getItem('refresh_token')).toBeNull();
  });
});
