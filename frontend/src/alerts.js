// Per-page alert list: at most three shown, each for its display time (5 s unless set).
import { useCallback, useEffect, useRef, useState } from 'react';
import { failureText } from './api';

export const MAX_ALERTS = 3;
export const DEFAULT_ALERT_MS = 5000;

// Adds an alert; when the list already holds MAX_ALERTS or more, the oldest ones make room.
export function addAlert(list, alert) {
  const kept = list.length >= MAX_ALERTS ? list.slice(list.length - (MAX_ALERTS - 1)) : list;
  return [...kept, alert];
}

export function removeAlert(list, id) {
  return list.filter((a) => a.id !== id);
}

export function requestFailureAlert(error) {
  return {
    variant: 'danger',
    heading: (error && error.message) || undefined,
    message: failureText(error),
    timeout: DEFAULT_ALERT_MS,
  };
}

let nextId = 1;

export function useAlerts() {
  const [alerts, setAlerts] = useState([]);
  const timers = useRef(new Map());

  const dismiss = useCallback((id) => {
    const timer = timers.current.get(id);
    if (timer !== undefined) {
      clearTimeout(timer);
      timers.current.delete(id);
    }
    setAlerts((list) => removeAlert(list, id));
  }, []);

  const push = useCallback(
    (alert) => {
      const id = nextId++;
      const entry = { timeout: DEFAULT_ALERT_MS, ...alert, id };
      setAlerts((list) => addAlert(list, entry));
      timers.current.set(
        id,
        setTimeout(() => dismiss(id), entry.timeout),
      );
    },
    [dismiss],
  );

  useEffect(() => {
    const pending = timers.current;
    return () => {
      pending.forEach((t) => clearTimeout(t));
      pending.clear();
    };
  }, []);

  return { alerts, push, dismiss };
}
