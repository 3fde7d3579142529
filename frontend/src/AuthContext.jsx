import { createContext, useCallback, useContext, useMemo, useState } from 'react';
import { clearToken, decodeClaims, readToken, storeToken } from './auth';

const AuthContext = createContext(null);

export function AuthProvider({ children }) {
  const [token, setToken] = useState(() => readToken());

  const login = useCallback((accessToken, refreshToken) => {
    storeToken(accessToken, refreshToken);
    setToken(accessToken);
  }, []);

  const logout = useCallback(() => {
    clearToken();
    setToken(null);
  }, []);

  const value = useMemo(() => {
    const claims = decodeClaims(token);
    return { token, claims, loggedIn: claims !== null, login, logout };
  }, [token, login, logout]);

  return <AuthContext.Provider value={value}>{children}</AuthContext.Provider>;
}

export function useAuth() {
  return useContext(AuthContext);
}
