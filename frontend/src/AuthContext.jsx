import { createContext, useCallback, useContext, useEffect, useMemo, useState } from 'react';
import { setUnauthorizedHandler } from './api';
import { clearToken, decodeClaims, readToken, storeToken } from './auth';

export const SESSION_EXPIRED_TEXT = 'Your session has expired. Please log in again.';

const AuthContext = createContext(null);

export function AuthProvider({ children }) {
  const [token, setToken] = useState(() => readToken());
  // Set when the server refused the stored token; the login page says so.
  const [expired, setExpired] = useState(false);

  const login = useCallback((accessToken, refreshToken) => {
    storeToken(accessToken, refreshToken);
    setToken(accessToken);
    setExpired(false);
  }, []);

  const logout = useCallback(() => {
    clearToken();
    setToken(null);
    setExpired(false);
  }, []);

  // A refusal of an older token (a request still under way from before a new login) ends nothing.
  useEffect(() => {
    setUnauthorizedHandler((refused) => {
      if (refused !== readToken()) return;
      clearToken();
      setToken(null);
      setExpired(true);
    });
    return () => setUnauthorizedHandler(null);
  }, []);

  const value = useMemo(() => {
    const claims = decodeClaims(token);
    return { token, claims, loggedIn: claims !== null, expired, login, logout };
  }, [token, expired, login, logout]);

  return <AuthContext.Provider value={value}>{children}</AuthContext.Provider>;
}

export function useAuth() {
  return useContext(AuthContext);
}
