// A token the server refuses ends the session: the page goes to the login and says why.
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { AxiosError } from 'axios';
import { MemoryRouter } from 'react-router-dom';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import App from './App';
import { api } from './api';
import { AuthProvider, SESSION_EXPIRED_TEXT } from './AuthContext';

const claims = btoa(JSON.stringify({ sub: 'admin' })).replace(/=+$/, '');
const TOKEN = `eyJhbGciOiJIUzUxMiJ9.${claims}.c2ln`;
const FRESH = `eyJhbGciOiJIUzUxMiJ9.${claims}.ZnJlc2g`;

// Stands in for the network: answers[url] is [status, body]; the calls are kept.
let answers;
let calls;
const savedAdapter = api.defaults.adapter;

function respond(config) {
  calls.push({ url: config.url, auth: config.headers.get('Authorization') });
  const [status, data] = answers[config.url] || [404, { error: 'not found' }];
  const response = { data, status, statusText: '', headers: {}, config, request: {} };
  if (status >= 200 && status < 300) return Promise.resolve(response);
  return Promise.reject(
    new AxiosError(`Request failed with status code ${status}`, 'ERR_BAD_REQUEST', config, {}, response),
  );
}

beforeEach(() => {
  calls = [];
  answers = { version: [200, { version: '1.9.5' }] };
  api.defaults.adapter = respond;
  localStorage.setItem('token', TOKEN);
});
afterEach(() => {
  cleanup();
  api.defaults.adapter = savedAdapter;
  localStorage.clear();
});

function renderAt(address) {
  return render(
    <AuthProvider>
      <MemoryRouter
        initialEntries={[address]}
        future={{ v7_startTransition: true, v7_relativeSplatPath: true }}
      >
        <App />
      </MemoryRouter>
    </AuthProvider>,
  );
}

describe('session expiry', () => {
  it('a 401 logs out, shows the login with the message, and a login returns to the page', async () => {
    answers['api/file?key=config'] = [401, { error: 'invalid token' }];
    renderAt('/config');
    await screen.findByText(SESSION_EXPIRED_TEXT);
    expect(screen.getByPlaceholderText('Password')).toBeTruthy();
    expect(localStorage.getItem('token')).toBe(null);
    expect(screen.queryByText('Logout')).toBe(null);
    expect(calls).toContainEqual({ url: 'api/file?key=config', auth: `Bearer ${TOKEN}` });

    answers['api/login'] = [200, { access_token: FRESH }];
    answers['api/file?key=config'] = [200, { text: 'dataDir: /data\n' }];
    fireEvent.change(screen.getByPlaceholderText('Password'), { target: { value: 'pw' } });
    fireEvent.click(screen.getByRole('button', { name: 'Login' }));
    await screen.findByRole('heading', { name: 'Config' });
    expect(localStorage.getItem('token')).toBe(FRESH);
    expect(screen.queryByText(SESSION_EXPIRED_TEXT)).toBe(null);
  });

  it.each([
    ['a failure other than 401', [500, { error: 'disk full' }]],
    ['a success', [200, { text: 'x: 1\n' }]],
  ])('%s keeps the session', async (_, answer) => {
    answers['api/file?key=config'] = answer;
    renderAt('/config');
    await waitFor(() => expect(calls.map((c) => c.url)).toContain('api/file?key=config'));
    await act(() => new Promise((r) => setTimeout(r, 20)));
    expect(screen.getByRole('heading', { name: 'Config' })).toBeTruthy();
    expect(localStorage.getItem('token')).toBe(TOKEN);
    expect(screen.queryByText(SESSION_EXPIRED_TEXT)).toBe(null);
  });

  it('a 401 for a token replaced meanwhile ends nothing', async () => {
    let release;
    answers['api/file?key=config'] = [401, { error: 'invalid token' }];
    api.defaults.adapter = (config) =>
      new Promise((resolve) => {
        release = resolve;
      }).then(() => respond(config));
    renderAt('/config');
    await waitFor(() => expect(release).toBeTypeOf('function'));
    localStorage.setItem('token', FRESH);
    await act(async () => {
      release();
      await new Promise((r) => setTimeout(r, 20));
    });
    expect(localStorage.getItem('token')).toBe(FRESH);
    expect(screen.queryByText(SESSION_EXPIRED_TEXT)).toBe(null);
  });

  it('a refused login is shown as a failed login, not an expiry', async () => {
    localStorage.clear();
    answers['api/login'] = [401, { error: 'invalid credentials' }];
    renderAt('/login');
    fireEvent.change(screen.getByPlaceholderText('Password'), { target: { value: 'bad' } });
    fireEvent.click(screen.getByRole('button', { name: 'Login' }));
    await screen.findByText('Login Failed!');
    expect(screen.queryByText(SESSION_EXPIRED_TEXT)).toBe(null);
  });
});
