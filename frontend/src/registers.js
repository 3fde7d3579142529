// The Registers page's data handling, free of React: ages, value texts, filtering, grouping the
// register rows by device, keeping unchanged rows' objects across refreshes, the status strip.

const DASH = '—';

// "12 s", "5 min", "3 h", "2 d"; "never" when there is no time. Clocks a little apart read "0 s".
export function ageText(seconds) {
  if (seconds === null || seconds === undefined || !Number.isFinite(seconds)) return 'never';
  const s = Math.max(0, Math.floor(seconds));
  if (s < 60) return `${s} s`;
  if (s < 3600) return `${Math.floor(s / 60)} min`;
  if (s < 86400) return `${Math.floor(s / 3600)} h`;
  return `${Math.floor(s / 86400)} d`;
}

// Seconds from an RFC 3339 time to nowMs; null when the time is missing or unreadable.
export function secondsSince(time, nowMs) {
  if (typeof time !== 'string' || time === '') return null;
  const t = Date.parse(time);
  if (Number.isNaN(t) || !Number.isFinite(nowMs)) return null;
  return (nowMs - t) / 1000;
}

// A decoded value: integers as they are, other numbers with float32's seven significant digits
// (so 21.299999237 reads 21.3), nothing as a dash.
export function formatValue(value) {
  if (value === null || value === undefined) return DASH;
  if (typeof value !== 'number') return String(value);
  if (!Number.isFinite(value)) return String(value);
  if (Number.isInteger(value)) return String(value);
  return String(Number(value.toPrecision(7)));
}

export function rawText(raw) {
  return Array.isArray(raw) ? raw.join(' ') : '';
}

export function rawHex(raw) {
  return Array.isArray(raw)
    ? raw.map((w) => `0x${Number(w).toString(16).toUpperCase().padStart(4, '0')}`).join(' ')
    : '';
}

// What the register shows: the JSON path for "path", else the source, with a downlink's port and
// the configured value or length.
export function sourceText(reg) {
  switch (reg.source) {
    case 'path':
      return reg.value || '';
    case 'downlink':
      return `downlink port ${reg.port} ${reg.value || ''}`.trim();
    case 'downlink-var':
      return `downlink-var port ${reg.port} len ${reg.len}`;
    default:
      return reg.source || reg.value || '';
  }
}

// The type, with the order of a 32-bit value's words when it is not the default low word first.
export function typeText(reg) {
  return reg.wordOrder === 'high-word-first' ? `${reg.type} (high word first)` : reg.type || '';
}

// Whether the answer's devices lie in more than one Modbus unit (then each shows its unit).
export function hasUnits(groups) {
  const units = new Set();
  for (const g of groups || [])
    if (g.device.unit !== undefined && g.device.unit !== null) units.add(g.device.unit);
  return units.size > 1;
}

// What a downlink entry queued last: its payload (Base64), port and when (UTC, to the second);
// empty for other entries and before its first downlink.
export function lastSentText(reg) {
  const sent = reg.lastSent;
  if (!sent) return '';
  const at = String(sent.at || '')
    .replace('T', ' ')
    .replace(/\.\d+Z$/, 'Z');
  return `sent ${sent.data} on port ${sent.port} at ${at}`;
}

export function radioText(device) {
  const parts = [];
  if (device.rssi !== null && device.rssi !== undefined) parts.push(`${device.rssi} dBm`);
  if (device.snr !== null && device.snr !== undefined) parts.push(`SNR ${device.snr} dB`);
  return parts.length > 0 ? parts.join(' / ') : DASH;
}

function normalQuery(query) {
  return typeof query === 'string' ? query.trim().toLowerCase() : '';
}

export function deviceMatches(device, query) {
  const q = normalQuery(query);
  if (q === '') return true;
  // "unit 2" finds the devices of unit 2.
  const unit = /^unit\s*(\d+)$/.exec(q);
  if (unit) return device.unit === Number(unit[1]);
  return (device.name || '').toLowerCase().includes(q) || (device.devEui || '').toLowerCase().includes(q);
}

// A register matches by its source text, or by address when the query is a number the entry
// covers (41 finds the two-register entry at 40).
export function registerMatches(reg, query) {
  const q = normalQuery(query);
  if (q === '') return true;
  if (/^\d+$/.test(q)) {
    const n = Number(q);
    if (n >= reg.address && n < reg.address + Math.max(1, reg.count || 1)) return true;
  }
  return sourceText(reg).toLowerCase().includes(q) || (reg.source || '').toLowerCase().includes(q);
}

// The groups to show: all rows of a device that matches, else only its matching rows; groups
// without a row to show are left out. Groups shown whole keep their object.
export function filterGroups(groups, query) {
  if (normalQuery(query) === '') return groups;
  const out = [];
  for (const g of groups) {
    if (deviceMatches(g.device, query)) {
      out.push(g);
      continue;
    }
    const registers = g.registers.filter((r) => registerMatches(r, query));
    if (registers.length === g.registers.length) out.push(g);
    else if (registers.length > 0) out.push({ ...g, registers });
  }
  return out;
}

// One group per device of the answer, in its order, each with its register rows in address order.
// A row of a device the answer does not list gets a group of its own at the end.
export function groupRegisters(data) {
  const devices = (data && Array.isArray(data.devices) && data.devices) || [];
  const registers = (data && Array.isArray(data.registers) && data.registers) || [];
  const byEui = new Map();
  const groups = [];
  for (const device of devices) {
    const g = { device, registers: [] };
    byEui.set(device.devEui, g);
    groups.push(g);
  }
  for (const reg of registers) {
    let g = byEui.get(reg.devEui);
    if (!g) {
      g = {
        device: { devEui: reg.devEui, name: reg.name || '', lastUplink: null, stale: false },
        registers: [],
      };
      byEui.set(reg.devEui, g);
      groups.push(g);
    }
    g.registers.push(reg);
  }
  return groups;
}

const DEVICE_KEYS = [
  'devEui',
  'name',
  'unit',
  'lastUplink',
  'fPort',
  'fCnt',
  'rssi',
  'snr',
  'uplinkCount',
  'staleAfterSeconds',
  'stale',
];
const REGISTER_KEYS = [
  'unit',
  'wordOrder',
  'address',
  'count',
  'devEui',
  'name',
  'source',
  'value',
  'type',
  'factor',
  'port',
  'len',
  'decoded',
  'updatedAt',
  'neverSet',
  'access',
];

function sameKeys(a, b, keys) {
  for (const k of keys) if (a[k] !== b[k]) return false;
  return true;
}

export function sameDevice(a, b) {
  return sameKeys(a, b, DEVICE_KEYS);
}

export function sameRegister(a, b) {
  if (!sameKeys(a, b, REGISTER_KEYS)) return false;
  if (lastSentText(a) !== lastSentText(b)) return false;
  const ra = a.raw || [];
  const rb = b.raw || [];
  if (ra.length !== rb.length) return false;
  for (let i = 0; i < ra.length; i++) if (ra[i] !== rb[i]) return false;
  return true;
}

// The new groups, with the objects of the previous ones wherever nothing changed: a group, a
// device or a row that stays the same object is not drawn again. (Ages are not compared: they
// move with the clock and are drawn apart.)
export function keepUnchanged(prevGroups, nextGroups) {
  if (!prevGroups || prevGroups.length === 0) return nextGroups;
  const prevByEui = new Map(prevGroups.map((g) => [g.device.devEui, g]));
  const out = nextGroups.map((next) => {
    const prev = prevByEui.get(next.device.devEui);
    if (!prev) return next;
    const device = sameDevice(prev.device, next.device) ? prev.device : next.device;
    let rowsSame = prev.registers.length === next.registers.length;
    const registers = next.registers.map((reg, i) => {
      const old = prev.registers[i];
      if (old && sameRegister(old, reg)) return old;
      rowsSame = false;
      return reg;
    });
    if (rowsSame && device === prev.device) return prev;
    return { device, registers: rowsSame ? prev.registers : registers };
  });
  const allSame = out.length === prevGroups.length && out.every((g, i) => g === prevGroups[i]);
  return allSame ? prevGroups : out;
}

// The age texts of a group (its device first, then each row), and one text that changes when
// any of them does.
export function groupAges(group, nowMs) {
  const device = ageText(secondsSince(group.device.lastUplink, nowMs));
  const rows = group.registers.map((r) => ageText(secondsSince(r.updatedAt, nowMs)));
  return { device, rows, key: `${device}|${rows.join('|')}` };
}

export function summary(groups) {
  let registers = 0;
  let stale = 0;
  for (const g of groups) {
    registers += g.registers.length;
    if (g.device.stale) stale += 1;
  }
  return { devices: groups.length, registers, stale };
}

// The status strip: one item per concern, each {key, variant (Bootstrap colour), text}.
export function statusItems(status) {
  if (!status || typeof status !== 'object') return [];
  const nowMs = Date.parse(status.now);
  const ago = (t) => ageText(secondsSince(t, nowMs));
  const items = [];
  const mqtt = status.mqtt || {};
  items.push(
    mqtt.connected
      ? {
          key: 'mqtt',
          variant: 'success',
          text: mqtt.since ? `MQTT connected for ${ago(mqtt.since)}` : 'MQTT connected',
        }
      : { key: 'mqtt', variant: 'danger', text: 'MQTT disconnected' },
  );
  const modbus = status.modbus || {};
  const lastRequest = modbus.lastRequest ? `last request ${ago(modbus.lastRequest)} ago` : 'no request yet';
  items.push({
    key: 'modbus',
    variant: modbus.open ? 'success' : 'danger',
    text: `Modbus line ${modbus.open ? 'open' : 'closed'}, ${lastRequest}`,
  });
  const save = status.stateSave || {};
  if (save.error) items.push({ key: 'save', variant: 'danger', text: `Last save failed: ${save.error}` });
  else if (save.last) {
    const took = typeof save.durationMs === 'number' ? ` (${formatValue(save.durationMs)} ms)` : '';
    items.push({ key: 'save', variant: 'secondary', text: `Last save ${ago(save.last)} ago${took}` });
  } else items.push({ key: 'save', variant: 'secondary', text: 'Not saved yet' });
  for (const [key, label] of [
    ['provisioning', 'Provisioning'],
    ['activationSync', 'Activation sync'],
  ]) {
    const r = status[key] || {};
    if (r.ok === true) items.push({ key, variant: 'success', text: `${label} ok ${ago(r.last)} ago` });
    else if (r.ok === false)
      items.push({ key, variant: 'danger', text: `${label} failed: ${r.error || 'unknown error'}` });
    else items.push({ key, variant: 'secondary', text: `${label} pending` });
  }
  for (const s of Array.isArray(status.services) ? status.services : []) {
    if (s.state === 'running') continue;
    const why = s.lastError ? `: ${s.lastError}` : '';
    items.push({
      key: `service-${s.name}`,
      variant: s.state === 'retrying' ? 'warning' : 'danger',
      text: `${s.name} ${s.state}${why}`,
    });
  }
  return items;
}

// The file name of a Content-Disposition "attachment; filename=..." header, else the fallback.
export function attachmentName(header, fallback) {
  const m = typeof header === 'string' ? /filename\s*=\s*"?([^";]+)"?/i.exec(header) : null;
  return m ? m[1].trim() : fallback;
}
