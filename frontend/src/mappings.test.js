import { describe, expect, it } from 'vitest';
import {
  countUnder,
  fieldValue,
  filterDevices,
  mappingBlock,
  problemsByPath,
  replaceMappingBlock,
  uplinkLeaves,
  withField,
} from './mappings';

describe('mappingBlock', () => {
  it('writes numbers and booleans plain and every other value as a quoted text', () => {
    const block = mappingBlock([
      {
        devEUI: '0102030405060708',
        devName: 'hall: north',
        register: [
          { addr: '0x10', type: 'int16', value: '@age', factor: '0.1', confirm: 'yes' },
          { addr: 'ten', type: 'int16' },
        ],
      },
      {},
    ]);
    expect(block).toBe(
      'mapping:\n' +
        '  - devEUI: "0102030405060708"\n' +
        '    devName: "hall: north"\n' +
        '    register:\n' +
        '      - {addr: 0x10, type: "int16", value: "@age", factor: 0.1, confirm: yes}\n' +
        '      - {addr: "ten", type: "int16"}\n' +
        '  - {}\n',
    );
    expect(mappingBlock([])).toBe('mapping: []\n');
  });
});

describe('replaceMappingBlock', () => {
  const block = 'mapping:\n  - devEUI: "A"\n';
  it.each([
    [
      'keeps what lies around the block, comments included',
      '# box\nhttp:\n  listenAddr: ":8081"  # web\nmapping:\n- devEUI: old\n  register:\n  - {addr: 1}\n\n# after\nmodbus:\n  baud: 9600\n',
      '# box\nhttp:\n  listenAddr: ":8081"  # web\nmapping:\n  - devEUI: "A"\n\n# after\nmodbus:\n  baud: 9600\n',
    ],
    ['a flow list on the key line', 'Mapping: []\nspam: false\n', 'mapping:\n  - devEUI: "A"\nspam: false\n'],
    ['appends when there is none', 'spam: false', 'spam: false\nmapping:\n  - devEUI: "A"\n'],
    ['the block at the end', 'mapping:\n  - devEUI: old\n', 'mapping:\n  - devEUI: "A"\n'],
  ])('%s', (_name, text, want) => {
    expect(replaceMappingBlock(text, block)).toBe(want);
  });
});

describe('fields', () => {
  it('reads and writes a key as the file spells it and drops an emptied one', () => {
    const device = { DEVEUI: 'a', devName: 'n' };
    expect(fieldValue(device, 'devEUI')).toBe('a');
    expect(withField(device, 'devEUI', 'b')).toEqual({ DEVEUI: 'b', devName: 'n' });
    expect(withField(device, 'devName', '')).toEqual({ DEVEUI: 'a' });
    expect(withField(device, 'unitId', '2')).toEqual({ DEVEUI: 'a', devName: 'n', unitId: '2' });
  });
  it('filters devices by EUI or name and keeps their list index', () => {
    const list = [
      { devEUI: 'AA01', devName: 'boiler' },
      { devEUI: 'bb02', devName: 'hall' },
    ];
    expect(filterDevices(list, 'HALL').map((d) => d.index)).toEqual([1]);
    expect(filterDevices(list, 'aa').map((d) => d.index)).toEqual([0]);
    expect(filterDevices(list, ' ').length).toBe(2);
  });
});

describe('problems', () => {
  it('groups messages by path and counts those under a device or an entry', () => {
    const by = problemsByPath([
      { path: 'mapping[1].register[0].addr', message: 'a' },
      { path: 'mapping[1].devEUI', message: 'b' },
      { path: 'mapping[10].devEUI', message: 'c' },
      { path: 'mapping[1]', message: 'd' },
    ]);
    expect(countUnder(by, 'mapping[1]')).toBe(3);
    expect(countUnder(by, 'mapping[1].register[0]')).toBe(1);
    expect(countUnder(by, 'mapping[2]')).toBe(0);
  });
});

describe('uplinkLeaves', () => {
  it('gives each leaf the path the decoder reads', () => {
    expect(
      uplinkLeaves({ fPort: 2, object: { 'a.b': 1, t: [5, { x: null }] }, rxInfo: [{ rssi: -70 }] }),
    ).toEqual([
      { path: 'fPort', value: 2 },
      { path: 'object.a\\.b', value: 1 },
      { path: 'object.t.0', value: 5 },
      { path: 'object.t.1.x', value: null },
      { path: 'rxInfo.0.rssi', value: -70 },
    ]);
  });
});
