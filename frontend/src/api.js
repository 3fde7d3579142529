// The one HTTP client of the page: the page's own origin as base, the stored token as bearer.
import axios from 'axios';
import { readToken } from './auth';

// A page served by the development server on port 3000 talks to a daemon on 8081.
export function apiBase(origin) {
  return origin.replace(/:3000$/, ':8081');
}

// onUnauthorized(token) runs when the server refuses the token a request carried (status 401):
// the session is over. A refused login is not such a case, nor a request sent without a token.
export function createClient(base, tokenSource = readToken, onUnauthorized = () => {}) {
  const client = axios.create({ baseURL: base, withCredentials: false });
  client.interceptors.request.use((config) => {
    const token = tokenSource();
    if (token) config.headers.set('Authorization', `Bearer ${token}`);
    return config;
  });
  client.interceptors.response.use(undefined, (error) => {
    const config = (error && error.config) || {};
    const headers = config.headers || {};
    const auth = typeof headers.get === 'function' ? headers.get('Authorization') : headers.Authorization;
    if (
      error &&
      error.response &&
      error.response.status === 401 &&
      typeof auth === 'string' &&
      !/(^|\/)api\/login$/.test(config.url || '')
    ) {
      onUnauthorized(auth.replace(/^Bearer /, ''));
    }
    return Promise.reject(error);
  });
  return client;
}

// Who hears about a refused token of the shared client (the login state, see AuthContext).
let unauthorizedHandler = () => {};
export function setUnauthorizedHandler(handler) {
  unauthorizedHandler = handler || (() => {});
}

export const api = createClient(
  apiBase(typeof window !== 'undefined' ? window.location.origin : 'http://127.0.0.1:8081'),
  readToken,
  (token) => unauthorizedHandler(token),
);

export function fileUrl(key) {
  return `api/file?key=${encodeURIComponent(key)}`;
}

// The text the server put under "error" in its error body, if any.
export function serverErrorText(error) {
  const data = error && error.response ? error.response.data : undefined;
  if (data && typeof data === 'object' && typeof data.error === 'string') return data.error;
  return undefined;
}

// "Failed to query GET http://host:8081/api/file?key=x" and, on the next line, the server's text
// (the client's own error text when the server gave none, e.g. when it was unreachable).
export function failureText(error) {
  const config = (error && error.config) || {};
  const method = (config.method || 'get').toUpperCase();
  const base = config.baseURL || '';
  const url = config.url || '';
  const detail = serverErrorText(error) ?? (error && error.message) ?? '';
  return `Failed to query ${method} ${base}/${url}\n${detail}`;
}

// What a file editor shows when loading fails: the server's text, else the body as JSON.
export function loadFailureText(error) {
  const text = serverErrorText(error);
  if (text !== undefined) return text;
  if (error && error.response && error.response.data !== undefined && error.response.data !== '') {
    return JSON.stringify(error.response.data);
  }
  return (error && error.message) || 'Unknown error';
}
