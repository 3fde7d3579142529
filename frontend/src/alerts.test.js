import { act, renderHook } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { addAlert, useAlerts } from './alerts';

const ids = (list) => list.map((a) => a.id);

describe('addAlert', () => {
  it.each([
    [[], [9]],
    [[1], [1, 9]],
    [
      [1, 2],
      [1, 2, 9],
    ],
    [
      [1, 2, 3],
      [2, 3, 9],
    ],
    [
      [1, 2, 3, 4],
      [3, 4, 9],
    ],
  ])('adding to %j gives %j', (before, after) => {
    const list = before.map((id) => ({ id }));
    expect(ids(addAlert(list, { id: 9 }))).toEqual(after);
    expect(ids(list)).toEqual(before);
  });
});

describe('useAlerts', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('shows an alert for 5 s unless given another time', () => {
    const { result } = renderHook(() => useAlerts());
    act(() => result.current.push({ variant: 'success', message: 'File saved' }));
    act(() => result.current.push({ variant: 'danger', message: 'long', timeout: 8000 }));
    expect(result.current.alerts.map((a) => a.message)).toEqual(['File saved', 'long']);
    act(() => vi.advanceTimersByTime(4999));
    expect(result.current.alerts).toHaveLength(2);
    act(() => vi.advanceTimersByTime(1));
    expect(result.current.alerts.map((a) => a.message)).toEqual(['long']);
    act(() => vi.advanceTimersByTime(3000));
    expect(result.current.alerts).toEqual([]);
  });

  it('keeps three, drops the oldest for a fourth, and closes one on request', () => {
    const { result } = renderHook(() => useAlerts());
    act(() => ['a', 'b', 'c', 'd'].forEach((m) => result.current.push({ message: m })));
    expect(result.current.alerts.map((a) => a.message)).toEqual(['b', 'c', 'd']);
    act(() => result.current.dismiss(result.current.alerts[1].id));
    expect(result.current.alerts.map((a) => a.message)).toEqual(['b', 'd']);
    act(() => vi.advanceTimersByTime(5000));
    expect(result.current.alerts).toEqual([]);
  });
});
