import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { MemoryRouter } from 'react-router-dom';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { api } from '../api';
import { AuthProvider } from '../AuthContext';
import LoginPage, { returnAddress } from './LoginPage';

describe('returnAddress', () => {
  it.each([
    [undefined, '/'],
    [{}, '/'],
    [{ from: { pathname: '/logs', search: '' } }, '/logs'],
    [{ from: { pathname: '/config', search: '?a=1' } }, '/config?a=1'],
    [{ from: { pathname: '/login' } }, '/'],
  ])('state %j returns to %s', (state, expected) => {
    expect(returnAddress(state)).toBe(expected);
  });
});

describe('LoginPage', () => {
  afterEach(() => {
    cleanup();
    vi.restoreAllMocks();
  });

  it('asks for both fields instead of sending', async () => {
    const post = vi.spyOn(api, 'post');
    render(
      <AuthProvider>
        <MemoryRouter future={{ v7_startTransition: true, v7_relativeSplatPath: true }}>
          <LoginPage />
        </MemoryRouter>
      </AuthProvider>,
    );
    const user = screen.getByPlaceholderText('User');
    expect(user.value).toBe('admin');
    fireEvent.change(user, { target: { value: '' } });
    fireEvent.click(screen.getByRole('button', { name: 'Login' }));
    await waitFor(() => expect(screen.getByText('User is required')).toBeTruthy());
    expect(screen.getByText('Password is required')).toBeTruthy();
    expect(post).not.toHaveBeenCalled();
  });
});
