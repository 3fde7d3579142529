// Login state: the access token kept in local storage, its decoded claims and the logged-in flag.

export const TOKEN_KEY = 'token';
export const REFRESH_TOKEN_KEY = 'refresh_token';

function base64UrlDecode(text) {
  let b64 = text.replace(/-/g, '+').replace(/_/g, '/');
  while (b64.length % 4 !== 0) b64 += '=';
  const binary = atob(b64);
  const bytes = Uint8Array.from(binary, (c) => c.charCodeAt(0));
  return new TextDecoder('utf-8', { fatal: true }).decode(bytes);
}

// The claims of a token (its middle part, base64url-encoded JSON), or null when they do not
// decode to a JSON object. The expiry is not examined: the server decides that.
export function decodeClaims(token) {
  if (typeof token !== 'string' || token === '') return null;
  const parts = token.split('.');
  if (parts.length < 2 || parts[1] === '') return null;
  try {
    const claims = JSON.parse(base64UrlDecode(parts[1]));
    return claims !== null && typeof claims === 'object' && !Array.isArray(claims) ? claims : null;
  } catch {
    return null;
  }
}

export function isLoggedIn(token) {
  return decodeClaims(token) !== null;
}

export function readToken(storage = window.localStorage) {
  return storage.getItem(TOKEN_KEY);
}

export function storeToken(token, refreshToken, storage = window.localStorage) {
  storage.setItem(TOKEN_KEY, token);
  if (refreshToken) storage.setItem(REFRESH_TOKEN_KEY, refreshToken);
  else storage.removeItem(REFRESH_TOKEN_KEY);
}

export function clearToken(storage = window.localStorage) {
  storage.removeItem(TOKEN_KEY);
  storage.removeItem(REFRESH_TOKEN_KEY);
}
