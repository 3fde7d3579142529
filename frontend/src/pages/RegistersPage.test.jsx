// The Registers page against a stand-in network (the client's adapter): what it shows, how it
// polls, the detail row and the points-list download.
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { AxiosError } from 'axios';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { api } from '../api';
import RegistersPage, { REFRESH_MS } from './RegistersPage';

const TOKEN = 'aaa.eyJzdWIiOiJhZG1pbiJ9.sig';
const savedAdapter = api.defaults.adapter;

function registersAnswer(temperatureRaw) {
  return {
    now: '2026-12-16T03:50:00Z',
    devices: [
      {
        devEui: '0011223344556677',
        name: 'room-1',
        lastUplink: '2026-12-16T03:49:10Z',
        ageSeconds: 50,
        fPort: 2,
        fCnt: 17,
        rssi: -71,
        snr: 9.5,
        uplinkCount: 3,
        staleAfterSeconds: 7200,
        stale: false,
      },
      {
        devEui: '70B3D57ED0000002',
        name: 'meter',
        lastUplink: null,
        ageSeconds: null,
        fPort: null,
        fCnt: null,
        rssi: null,
        snr: null,
        uplinkCount: 0,
        staleAfterSeconds: 1,
        stale: true,
      },
    ],
    registers: [
      {
        address: 40,
        count: 2,
        devEui: '0011223344556677',
        name: 'room-1',
        source: 'path',
        value: 'object.temperature',
        type: 'int32',
        factor: 10,
        port: 0,
        len: 0,
        raw: [temperatureRaw, 0],
        decoded: temperatureRaw / 10,
        updatedAt: '2026-12-16T03:49:10Z',
        neverSet: false,
        access: 'read',
      },
      {
        address: 42,
        count: 1,
        devEui: '0011223344556677',
        name: 'room-1',
        source: '@age',
        value: '@age',
        type: 'uint16',
        factor: 0,
        port: 0,
        len: 0,
        raw: [0],
        decoded: 0,
        updatedAt: '2026-12-16T03:49:10Z',
        neverSet: false,
        access: 'read',
      },
      {
        address: 100,
        count: 1,
        devEui: '70B3D57ED0000002',
        name: 'meter',
        source: '@age',
        value: '@age',
        type: 'uint16',
        factor: 0,
        port: 0,
        len: 0,
        raw: [65535],
        decoded: null,
        updatedAt: null,
        neverSet: true,
        access: 'read',
      },
    ],
  };
}

const STATUS = {
  now: '2026-12-16T03:50:00Z',
  services: [],
  mqtt: { connected: true, since: '2026-12-16T03:45:00Z' },
  modbus: { open: false, lastRequest: null },
  stateSave: { last: null, durationMs: null, error: null },
  provisioning: { last: null, ok: null, error: null },
  activationSync: { last: null, ok: null, error: null },
};

// answer(config) gives [status, data, headers] or a promise of it; calls are kept.
let answer;
let calls;

beforeEach(() => {
  vi.useFakeTimers({ shouldAdvanceTime: true });
  calls = [];
  localStorage.setItem('token', TOKEN);
  let temperature = 215;
  answer = (config) => {
    if (config.url === 'api/registers') return [200, registersAnswer(temperature++)];
    if (config.url === 'api/status') return [200, STATUS];
    return [404, { error: 'no uplink' }];
  };
  api.defaults.adapter = async (config) => {
    calls.push({
      url: config.url,
      auth: config.headers.get('Authorization'),
      responseType: config.responseType,
    });
    const [status, data, headers] = await answer(config);
    const response = { data, status, statusText: '', headers: headers || {}, config, request: {} };
    if (status < 300) return response;
    throw new AxiosError(
      `Request failed with status code ${status}`,
      'ERR_BAD_REQUEST',
      config,
      {},
      response,
    );
  };
});
afterEach(() => {
  cleanup();
  api.defaults.adapter = savedAdapter;
  vi.useRealTimers();
  localStorage.clear();
});

const count = (url) => calls.filter((c) => c.url === url).length;
const advance = (ms) => act(() => vi.advanceTimersByTimeAsync(ms));

describe('RegistersPage', () => {
  it('shows devices with their rows, marks stale devices and never-set registers, and the status', async () => {
    const { container } = render(<RegistersPage />);
    await screen.findByText('room-1');
    const groups = container.querySelectorAll('tbody.device-group');
    expect([...groups].map((g) => g.dataset.eui)).toEqual(['0011223344556677', '70B3D57ED0000002']);

    const room = within(groups[0]);
    expect(groups[0].querySelector('.device-row').textContent).toMatch(
      /room-1.*0011223344556677.*last uplink: 50 s ago.*fPort 2.*fCnt 17.*-71 dBm \/ SNR 9\.5 dB/,
    );
    expect(room.queryByText('stale')).toBe(null);
    const cells = [...groups[0].querySelectorAll('.register-row')[0].cells].map((c) => c.textContent);
    expect(cells).toEqual(['40', '2', 'int32', 'object.temperature', '10', '215 0', '21.5', '50 s']);

    const meterRow = groups[1].querySelector('.device-row');
    expect(meterRow.classList.contains('stale')).toBe(true);
    expect(within(meterRow).getByText('stale')).toBeTruthy();
    expect(meterRow.textContent).toMatch(/last uplink: never/);
    const never = groups[1].querySelector('.register-row');
    expect(never.classList.contains('never-set')).toBe(true);
    expect([...never.cells].map((c) => c.textContent)).toEqual([
      '100',
      '1',
      'uint16',
      '@age',
      '0',
      '65535',
      'never set',
      'never',
    ]);

    const strip = screen.getByTestId('status-strip');
    expect(within(strip).getByText('MQTT connected for 5 min')).toBeTruthy();
    expect(within(strip).getByText('Modbus line closed, no request yet')).toBeTruthy();
    expect(screen.getByText(/2 devices, 3 registers, 1 stale/)).toBeTruthy();
    expect(calls.every((c) => c.auth === `Bearer ${TOKEN}`)).toBe(true);
  });

  it("shows a unit column and each device's unit when the devices lie in more than one unit", async () => {
    answer = (config) => {
      if (config.url === 'api/status') return [200, STATUS];
      const data = registersAnswer(215);
      data.devices[0].unit = 2;
      data.devices[1].unit = 1;
      data.registers[0].unit = 2;
      data.registers[0].wordOrder = 'high-word-first';
      data.registers[1].unit = 2;
      data.registers[2].unit = 1;
      return [200, data];
    };
    const { container } = render(<RegistersPage />);
    await screen.findByText('room-1');
    expect([...container.querySelectorAll('.registers-head th')].map((th) => th.textContent)[0]).toBe('Unit');
    const groups = container.querySelectorAll('tbody.device-group');
    expect(groups[0].querySelector('.device-row').textContent).toMatch(/room-1.*unit 2.*last uplink/);
    const cells = [...groups[0].querySelectorAll('.register-row')[0].cells].map((c) => c.textContent);
    expect(cells.slice(0, 4)).toEqual(['2', '40', '2', 'int32 (high word first)']);
    expect(groups[1].querySelector('.register-row').cells[0].textContent).toBe('1');
    expect(groups[0].querySelector('.device-row th').getAttribute('colspan')).toBe('9');

    fireEvent.change(screen.getByLabelText('Filter'), { target: { value: 'unit 1' } });
    await advance(0);
    const shown = [...container.querySelectorAll('tbody.device-group')].map((g) => g.dataset.eui);
    expect(shown).toEqual(['70B3D57ED0000002']);
  });

  it('shows what a downlink entry queued last, and when', async () => {
    const downlink = {
      address: 10,
      count: 1,
      devEui: '0011223344556677',
      name: 'room-1',
      source: 'downlink',
      value: '0x0101',
      type: 'downlink',
      factor: 0,
      port: 10,
      len: 0,
      raw: [1],
      decoded: null,
      updatedAt: '2026-12-16T03:49:58Z',
      neverSet: false,
      access: 'read/write',
      lastSent: { data: 'AQE=', port: 10, at: '2026-12-16T03:49:58.120Z' },
    };
    answer = (config) => {
      if (config.url === 'api/registers') {
        const body = registersAnswer(215);
        body.registers = [downlink, { ...downlink, address: 11, lastSent: null }, ...body.registers];
        return [200, body];
      }
      if (config.url === 'api/status') return [200, STATUS];
      return [404, { error: 'no uplink' }];
    };
    const { container } = render(<RegistersPage />);
    await screen.findByText('sent AQE= on port 10 at 2026-12-16 03:49:58Z');
    const rows = container.querySelectorAll('tbody.device-group')[0].querySelectorAll('.register-row');
    expect(rows[1].querySelector('.register-value').textContent).toBe('—'); // nothing sent yet
  });

  it('refreshes every 2 s without overlapping calls, and stops when the page closes', async () => {
    let release;
    const { unmount } = render(<RegistersPage />);
    await screen.findByText('21.5');
    expect(count('api/registers')).toBe(1);

    await advance(REFRESH_MS);
    await screen.findByText('21.6');
    expect(count('api/registers')).toBe(2);
    expect(count('api/status')).toBe(2);

    // A slow answer: no second call while it is under way.
    const plain = answer;
    answer = (config) =>
      config.url === 'api/registers' ? new Promise((r) => (release = () => r(plain(config)))) : plain(config);
    await advance(REFRESH_MS);
    expect(count('api/registers')).toBe(3);
    await advance(5 * REFRESH_MS);
    expect(count('api/registers')).toBe(3);
    // Overdue: the next call follows at once, then the 2 s period again.
    // The fake clock also follows the real one, so on a busy machine the overdue call may already
    // have answered (21.8) by the time the page is looked at.
    answer = plain;
    await act(async () => release());
    await screen.findByText(/^21\.[78]$/);
    await advance(0);
    expect(count('api/registers')).toBe(4);
    await advance(REFRESH_MS);
    expect(count('api/registers')).toBe(5);

    unmount();
    const before = calls.length;
    await advance(5 * REFRESH_MS);
    expect(calls.length).toBe(before);
  });

  it('a failed refresh is shown and the last values stay', async () => {
    render(<RegistersPage />);
    await screen.findByText('21.5');
    answer = (config) => (config.url === 'api/registers' ? [500, { error: 'store busy' }] : [200, STATUS]);
    await advance(REFRESH_MS);
    await screen.findByText(/Failed to query GET .*\/api\/registers/);
    expect(screen.getByText('21.5')).toBeTruthy();
  });

  it.each([
    ['meter', ['70B3D57ED0000002'], 1],
    ['0011', ['0011223344556677'], 2],
    ['41', ['0011223344556677'], 1],
    ['@age', ['0011223344556677', '70B3D57ED0000002'], 2],
    ['no such thing', [], 0],
  ])('the filter %j shows %j', async (query, euis, rows) => {
    const { container } = render(<RegistersPage />);
    await screen.findByText('room-1');
    fireEvent.change(screen.getByPlaceholderText(/^Filter/), { target: { value: query } });
    await advance(0);
    expect([...container.querySelectorAll('tbody.device-group')].map((g) => g.dataset.eui)).toEqual(euis);
    expect(container.querySelectorAll('.register-row').length).toBe(rows);
  });

  it('a click on a device opens its last uplink, a second click closes it', async () => {
    const doc = { devEUI: '0011223344556677', fCnt: 17, object: { temperature: 21.5 } };
    const plain = answer;
    answer = (config) =>
      config.url === 'api/registers/uplink?devEui=0011223344556677' ? [200, doc] : plain(config);
    render(<RegistersPage />);
    fireEvent.click(await screen.findByText('room-1'));
    const pre = await screen.findByTestId('uplink-0011223344556677');
    await vi.waitFor(() => expect(JSON.parse(pre.textContent)).toEqual(doc));
    fireEvent.click(screen.getByText('room-1'));
    expect(screen.queryByTestId('uplink-0011223344556677')).toBe(null);

    // The keyboard opens it too.
    fireEvent.keyDown(screen.getByText('meter').closest('tr'), { key: 'Enter' });
    const missing = await screen.findByTestId('uplink-70B3D57ED0000002');
    await vi.waitFor(() => expect(missing.textContent).toBe('no uplink'));
  });

  it('downloads the points list with the token, under the served name', async () => {
    const csv = 'address,count,type,word_order,factor,access,device_name,dev_eui,source,port\r\n';
    const plain = answer;
    answer = (config) =>
      config.url === 'api/registers.csv'
        ? [
            200,
            new Blob([csv], { type: 'text/csv' }),
            { 'content-disposition': 'attachment; filename="points.csv"' },
          ]
        : plain(config);
    const saved = [];
    URL.createObjectURL = vi.fn((blob) => {
      saved.push(blob);
      return 'blob:points';
    });
    URL.revokeObjectURL = vi.fn();
    const clicks = [];
    const click = vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(function record() {
      clicks.push({ href: this.getAttribute('href'), download: this.download });
    });
    render(<RegistersPage />);
    await screen.findByText('room-1');
    fireEvent.click(screen.getByRole('button', { name: /Download points list/ }));
    await vi.waitFor(() => expect(clicks).toEqual([{ href: 'blob:points', download: 'points.csv' }]));
    expect(calls.find((c) => c.url === 'api/registers.csv')).toEqual({
      url: 'api/registers.csv',
      auth: `Bearer ${TOKEN}`,
      responseType: 'blob',
    });
    expect(await saved[0].text()).toBe(csv);
    click.mockRestore();
  });
});
