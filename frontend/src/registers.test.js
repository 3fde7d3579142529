import { describe, expect, it } from 'vitest';
import {
  ageText,
  attachmentName,
  deviceMatches,
  filterGroups,
  formatValue,
  groupAges,
  groupRegisters,
  hasUnits,
  keepUnchanged,
  radioText,
  rawHex,
  rawText,
  registerMatches,
  sameDevice,
  sameRegister,
  secondsSince,
  lastSentText,
  sourceText,
  statusItems,
  summary,
  typeText,
} from './registers';

describe('ageText', () => {
  it.each([
    [null, 'never'],
    [undefined, 'never'],
    [NaN, 'never'],
    [-3, '0 s'],
    [0, '0 s'],
    [12.9, '12 s'],
    [59, '59 s'],
    [60, '1 min'],
    [299, '4 min'],
    [300, '5 min'],
    [3599, '59 min'],
    [3600, '1 h'],
    [3 * 3600 + 59 * 60, '3 h'],
    [86399, '23 h'],
    [86400, '1 d'],
    [10 * 86400, '10 d'],
  ])('%s s reads %s', (seconds, text) => {
    expect(ageText(seconds)).toBe(text);
  });
});

describe('secondsSince', () => {
  const now = Date.parse('2026-12-16T03:50:00Z');
  it.each([
    ['2026-12-16T03:49:10Z', 50],
    ['2026-12-16T03:49:59.500Z', 0.5],
    ['2026-12-16T02:50:00Z', 3600],
    [null, null],
    ['', null],
    ['yesterday', null],
  ])('%s is %s s ago', (time, seconds) => {
    expect(secondsSince(time, now)).toBe(seconds);
  });
});

describe('formatValue', () => {
  it.each([
    [null, '—'],
    [undefined, '—'],
    [0, '0'],
    [-125, '-125'],
    [123456, '123456'],
    [123.4, '123.4'],
    [-12.5, '-12.5'],
    [21.299999237060547, '21.3'], // float32 of 21.3
    [0.1 + 0.2, '0.3'],
    [65535, '65535'],
    ['on', 'on'],
  ])('%s shows %s', (value, text) => {
    expect(formatValue(value)).toBe(text);
  });
});

describe('raw words', () => {
  it.each([
    [[1234, 0], '1234 0', '0x04D2 0x0000'],
    [[65535], '65535', '0xFFFF'],
    [[], '', ''],
    [undefined, '', ''],
  ])('%j', (raw, text, hex) => {
    expect(rawText(raw)).toBe(text);
    expect(rawHex(raw)).toBe(hex);
  });
});

describe('sourceText', () => {
  it.each([
    [{ source: 'path', value: 'object.temperature' }, 'object.temperature'],
    [{ source: '@age', value: '@age' }, '@age'],
    [{ source: '@now', value: '@now' }, '@now'],
    [{ source: 'downlink', value: '0x0101', port: 10 }, 'downlink port 10 0x0101'],
    [{ source: 'downlink-var', value: '', port: 5, len: 2 }, 'downlink-var port 5 len 2'],
  ])('%j shows %s', (reg, text) => {
    expect(sourceText(reg)).toBe(text);
  });
});

describe('lastSentText', () => {
  it.each([
    [
      { lastSent: { data: 'AQE=', port: 10, at: '2026-12-18T11:03:57.777Z' } },
      'sent AQE= on port 10 at 2026-12-18 11:03:57Z',
    ],
    [{ lastSent: null }, ''],
    [{}, ''],
  ])('%j shows %s', (reg, text) => {
    expect(lastSentText(reg)).toBe(text);
  });

  it('makes a row new when the entry sends again', () => {
    const before = {
      address: 40,
      raw: [1],
      lastSent: { data: 'AQE=', port: 10, at: '2026-12-18T11:03:57.777Z' },
    };
    const again = { ...before, lastSent: { ...before.lastSent, at: '2026-12-18T11:04:01.000Z' } };
    expect(sameRegister(before, { ...before, lastSent: { ...before.lastSent } })).toBe(true);
    expect(sameRegister(before, again)).toBe(false);
  });
});

describe('radioText', () => {
  it.each([
    [{ rssi: -71, snr: 9.5 }, '-71 dBm / SNR 9.5 dB'],
    [{ rssi: -120, snr: null }, '-120 dBm'],
    [{ rssi: null, snr: -2 }, 'SNR -2 dB'],
    [{ rssi: null, snr: null }, '—'],
    [{}, '—'],
  ])('%j shows %s', (device, text) => {
    expect(radioText(device)).toBe(text);
  });
});

const room = { devEui: '0011223344556677', name: 'room-1', lastUplink: '2026-12-16T03:49:10Z', stale: false };
const meter = { devEui: '70B3D57ED0000002', name: 'Power Meter', lastUplink: null, stale: true };
const temp = {
  address: 40,
  count: 2,
  devEui: room.devEui,
  source: 'path',
  value: 'object.temperature',
  raw: [1234, 0],
  updatedAt: '2026-12-16T03:49:10Z',
};
const age = {
  address: 42,
  count: 1,
  devEui: room.devEui,
  source: '@age',
  value: '@age',
  raw: [1],
  updatedAt: '2026-12-16T03:49:10Z',
};
const power = {
  address: 100,
  count: 2,
  devEui: meter.devEui,
  source: 'path',
  value: 'objectJSON.power',
  raw: [65535, 65535],
  neverSet: true,
  updatedAt: null,
};
const valve = {
  address: 120,
  count: 3,
  devEui: meter.devEui,
  source: 'downlink-var',
  value: '',
  port: 4,
  len: 2,
  raw: [0, 0, 0],
  updatedAt: null,
};
const data = { now: '2026-12-16T03:50:00Z', devices: [room, meter], registers: [temp, age, power, valve] };

describe('filter', () => {
  it.each([
    ['', true, true],
    ['ROOM', true, false],
    ['power', false, true],
    ['70b3d57e', false, true],
    ['33445566', true, false],
    ['sensor', false, false],
  ])('device filter %j: room %s, meter %s', (q, roomHit, meterHit) => {
    expect(deviceMatches(room, q)).toBe(roomHit);
    expect(deviceMatches(meter, q)).toBe(meterHit);
  });

  it.each([
    ['', [40, 42, 100, 120]],
    ['40', [40]],
    ['41', [40]], // the second word of the int32 at 40
    ['4', [120]], // covers no address; only the downlink's port text holds a "4"
    ['122', [120]],
    ['123', []],
    ['@age', [42]],
    ['temperature', [40]],
    ['downlink', [120]],
    ['  Object  ', [40, 100]],
  ])('register filter %j finds %j', (q, addresses) => {
    expect([temp, age, power, valve].filter((r) => registerMatches(r, q)).map((r) => r.address)).toEqual(
      addresses,
    );
  });

  it.each([
    [
      '',
      [
        ['0011223344556677', 2],
        ['70B3D57ED0000002', 2],
      ],
    ],
    ['room-1', [['0011223344556677', 2]]],
    ['power', [['70B3D57ED0000002', 2]]], // the device matches: all its rows
    ['100', [['70B3D57ED0000002', 1]]],
    ['age', [['0011223344556677', 1]]],
    ['nothing like it', []],
  ])('groups for %j', (q, expected) => {
    const groups = groupRegisters(data);
    const shown = filterGroups(groups, q);
    expect(shown.map((g) => [g.device.devEui, g.registers.length])).toEqual(expected);
    // A group shown whole is the same object: its rows are not drawn again.
    for (const g of shown) {
      const whole = groups.find((o) => o.device.devEui === g.device.devEui);
      expect(g === whole).toBe(g.registers.length === whole.registers.length);
    }
  });
});

describe('units and word order', () => {
  it('shows units only when the devices lie in more than one', () => {
    expect(hasUnits(groupRegisters(data))).toBe(false); // an answer without units
    const one = groupRegisters({
      devices: [
        { ...room, unit: 1 },
        { ...meter, unit: 1 },
      ],
      registers: [],
    });
    expect(hasUnits(one)).toBe(false);
    const two = groupRegisters({
      devices: [
        { ...room, unit: 2 },
        { ...meter, unit: 3 },
      ],
      registers: [],
    });
    expect(hasUnits(two)).toBe(true);
  });

  it('"unit 2" finds the devices of unit 2', () => {
    expect(deviceMatches({ ...room, unit: 2 }, 'unit 2')).toBe(true);
    expect(deviceMatches({ ...room, unit: 2 }, 'UNIT2')).toBe(true);
    expect(deviceMatches({ ...meter, unit: 12 }, 'unit 2')).toBe(false);
    expect(deviceMatches(room, 'unit 2')).toBe(false);
  });

  it("names a 32-bit value's word order when it is high word first", () => {
    expect(typeText({ type: 'float32', wordOrder: 'high-word-first' })).toBe('float32 (high word first)');
    expect(typeText({ type: 'float32', wordOrder: 'low-word-first' })).toBe('float32');
    expect(typeText({ type: 'int16', wordOrder: null })).toBe('int16');
  });

  it('a changed unit or word order is a changed row', () => {
    expect(sameRegister({ ...temp, unit: 2 }, { ...temp, unit: 3 })).toBe(false);
    expect(
      sameRegister({ ...temp, wordOrder: 'low-word-first' }, { ...temp, wordOrder: 'high-word-first' }),
    ).toBe(false);
    expect(sameDevice({ ...room, unit: 2 }, { ...room, unit: 2 })).toBe(true);
    expect(sameDevice({ ...room, unit: 2 }, { ...room, unit: 4 })).toBe(false);
  });
});

describe('groupRegisters', () => {
  it('groups rows by device in device order, rows of unlisted devices last', () => {
    const orphan = { address: 7, count: 1, devEui: 'AAAA', name: 'gone', source: '@now' };
    const groups = groupRegisters({ ...data, registers: [orphan, ...data.registers] });
    expect(groups.map((g) => [g.device.devEui, g.registers.map((r) => r.address)])).toEqual([
      [room.devEui, [40, 42]],
      [meter.devEui, [100, 120]],
      ['AAAA', [7]],
    ]);
    expect(groups[2].device).toMatchObject({ name: 'gone', lastUplink: null, stale: false });
    expect(summary(groups)).toEqual({ devices: 3, registers: 5, stale: 1 });
  });

  it.each([[undefined], [{}], [{ devices: null, registers: 'x' }]])(
    'an odd answer %j gives no groups',
    (d) => {
      expect(groupRegisters(d)).toEqual([]);
    },
  );
});

describe('keepUnchanged', () => {
  const copy = (d) => JSON.parse(JSON.stringify(d));

  it('an unchanged answer keeps every object', () => {
    const first = groupRegisters(data);
    expect(keepUnchanged(first, groupRegisters(copy(data)))).toBe(first);
  });

  it.each([
    [
      'a raw word',
      (d) => (d.registers[1].raw = [2]),
      {
        device: [true, true],
        rows: [
          [true, false],
          [true, true],
        ],
      },
    ],
    [
      'the value',
      (d) => (d.registers[0].decoded = 1),
      {
        device: [true, true],
        rows: [
          [false, true],
          [true, true],
        ],
      },
    ],
    [
      'the update time',
      (d) => (d.registers[2].updatedAt = 'x'),
      {
        device: [true, true],
        rows: [
          [true, true],
          [false, true],
        ],
      },
    ],
    [
      'the stale mark',
      (d) => (d.devices[1].stale = false),
      {
        device: [true, false],
        rows: [
          [true, true],
          [true, true],
        ],
      },
    ],
    [
      'the frame counter',
      (d) => (d.devices[0].fCnt = 18),
      {
        device: [false, true],
        rows: [
          [true, true],
          [true, true],
        ],
      },
    ],
  ])('a change of %s redraws only its device or row', (_, change, same) => {
    const first = groupRegisters(data);
    const d = copy(data);
    change(d);
    const next = keepUnchanged(first, groupRegisters(d));
    expect(next).not.toBe(first);
    next.forEach((g, gi) => {
      expect(g.device === first[gi].device).toBe(same.device[gi]);
      g.registers.forEach((r, ri) => expect(r === first[gi].registers[ri]).toBe(same.rows[gi][ri]));
      const untouched = same.device[gi] && same.rows[gi].every(Boolean);
      expect(g === first[gi]).toBe(untouched);
    });
  });

  it('a new device and a vanished one are taken as they are', () => {
    const first = groupRegisters(data);
    const d = copy(data);
    d.devices = [d.devices[0], { devEui: 'BEEF', name: 'new' }];
    d.registers = d.registers.slice(0, 2);
    const next = keepUnchanged(first, groupRegisters(d));
    expect(next.map((g) => g.device.devEui)).toEqual([room.devEui, 'BEEF']);
    expect(next[0]).toBe(first[0]);
  });
});

describe('groupAges', () => {
  it('gives the device and row ages and a key that moves with them', () => {
    const [g] = groupRegisters(data);
    const now = Date.parse(data.now);
    const a = groupAges(g, now);
    expect(a).toEqual({ device: '50 s', rows: ['50 s', '50 s'], key: '50 s|50 s|50 s' });
    expect(groupAges(g, now + 400).key).toBe(a.key);
    expect(groupAges(g, now + 1000).key).not.toBe(a.key);
    const [, m] = groupRegisters(data);
    expect(groupAges(m, now)).toEqual({
      device: 'never',
      rows: ['never', 'never'],
      key: 'never|never|never',
    });
  });
});

describe('statusItems', () => {
  const base = {
    now: '2026-12-16T03:50:00Z',
    services: [{ name: 'mqtt', state: 'running', lastError: null, since: '2026-12-16T03:00:00Z' }],
    mqtt: { connected: true, since: '2026-12-16T03:45:00Z' },
    modbus: { open: true, lastRequest: '2026-12-16T03:49:58Z' },
    stateSave: { last: '2026-12-16T03:49:00Z', durationMs: 3.2, error: null },
    provisioning: { last: '2026-12-16T03:01:00Z', ok: true, error: null },
    activationSync: { last: null, ok: null, error: null },
  };
  const texts = (s) => statusItems(s).map((i) => `${i.variant}: ${i.text}`);

  it('reads a healthy box', () => {
    expect(texts(base)).toEqual([
      'success: MQTT connected for 5 min',
      'success: Modbus line open, last request 2 s ago',
      'secondary: Last save 1 min ago (3.2 ms)',
      'success: Provisioning ok 49 min ago',
      'secondary: Activation sync pending',
    ]);
  });

  it.each([
    ['mqtt', { mqtt: { connected: false, since: null } }, 'danger: MQTT disconnected'],
    ['modbus', { modbus: { open: false, lastRequest: null } }, 'danger: Modbus line closed, no request yet'],
    [
      'save',
      { stateSave: { last: '2026-12-16T03:49:00Z', durationMs: 1, error: 'disk full' } },
      'danger: Last save failed: disk full',
    ],
    ['save', { stateSave: { last: null, durationMs: null, error: null } }, 'secondary: Not saved yet'],
    [
      'provisioning',
      { provisioning: { last: 'x', ok: false, error: 'login refused' } },
      'danger: Provisioning failed: login refused',
    ],
    [
      'activationSync',
      { activationSync: { last: '2026-12-16T03:49:00Z', ok: true, error: null } },
      'success: Activation sync ok 1 min ago',
    ],
    [
      'service-mqtt',
      { services: [{ name: 'mqtt', state: 'retrying', lastError: 'connection refused', since: null }] },
      'warning: mqtt retrying: connection refused',
    ],
    [
      'service-http',
      { services: [{ name: 'http', state: 'stopped', lastError: null, since: null }] },
      'danger: http stopped',
    ],
  ])('%s: %j', (key, change, text) => {
    const item = statusItems({ ...base, ...change }).find((i) => i.key === key);
    expect(`${item.variant}: ${item.text}`).toBe(text);
  });

  it.each([[null], [undefined], ['down']])('nothing for %j', (s) => {
    expect(statusItems(s)).toEqual([]);
  });
});

describe('attachmentName', () => {
  it.each([
    ['attachment; filename="points.csv"', 'points.csv'],
    ['attachment; filename=list.csv', 'list.csv'],
    ['attachment', 'fallback.csv'],
    [undefined, 'fallback.csv'],
  ])('%j names %s', (header, name) => {
    expect(attachmentName(header, 'fallback.csv')).toBe(name);
  });
});
