// The Mappings page's pure parts: the fields of a device and of an entry, the mapping list written
// back as a YAML block in place of the file's own (the rest of the file, comments and key order
// included, stays as it was), the check's problems by form field, and the leaves of an uplink
// document with the paths the daemon's decoder reads.

export const DEVICE_FIELDS = [
  { key: 'devEUI', label: 'EUI', kind: 'text' },
  { key: 'devName', label: 'Name', kind: 'text' },
  { key: 'devProfile', label: 'Profile', kind: 'text' },
  { key: 'appKey', label: 'App key', kind: 'secret' },
  { key: 'unitId', label: 'Unit', kind: 'number' },
  { key: 'template', label: 'Template', kind: 'text' },
  { key: 'offset', label: 'Offset', kind: 'number' },
  { key: 'staleAfter', label: 'Stale after', kind: 'text' },
];

export const ENTRY_FIELDS = [
  { key: 'addr', label: 'Address', kind: 'number' },
  { key: 'type', label: 'Type', kind: 'text' },
  { key: 'value', label: 'Source', kind: 'text' },
  { key: 'factor', label: 'Factor', kind: 'number' },
  { key: 'wordOrder', label: 'Word order', kind: 'text' },
  { key: 'port', label: 'Port', kind: 'number' },
];

const BOOLEAN_KEYS = new Set(['confirm', 'replacequeued']);
const NUMBER_KEYS = new Set(['addr', 'factor', 'port', 'len', 'unitid', 'offset']);
const NUMBER_TEXT = /^[-+]?(0x[0-9a-f]+|0o[0-7]+|(\d+\.?\d*|\.\d+)(e[-+]?\d+)?)$/i;
const BOOLEAN_TEXT = /^(true|false|yes|no|on|off)$/i;
const PLAIN_KEY = /^[A-Za-z_][A-Za-z0-9_-]*$/;

// The key of obj that names `key` without regard to case (keys are case-insensitive), else key.
export function keyOf(obj, key) {
  const lower = key.toLowerCase();
  return Object.keys(obj || {}).find((k) => k.toLowerCase() === lower) ?? key;
}

export function fieldValue(obj, key) {
  const v = (obj || {})[keyOf(obj, key)];
  return v === null || v === undefined ? '' : typeof v === 'string' ? v : JSON.stringify(v);
}

// A copy of obj with the field set (under the key as the file spells it); an empty text removes it.
export function withField(obj, key, text) {
  const out = { ...obj };
  const k = keyOf(obj, key);
  if (text === '') delete out[k];
  else out[k] = text;
  return out;
}

function scalar(key, value) {
  if (value === null || value === undefined) return 'null';
  if (typeof value !== 'string') return JSON.stringify(value);
  const lower = key.toLowerCase();
  // Numbers and booleans as the reader types them; anything else a quoted text, so that an EUI
  // like 0102030405060708 keeps its leading zero and "yes" stays a text where a text is meant.
  if (NUMBER_KEYS.has(lower) && NUMBER_TEXT.test(value.trim())) return value.trim();
  if (BOOLEAN_KEYS.has(lower) && (BOOLEAN_TEXT.test(value.trim()) || /^[01]$/.test(value.trim())))
    return value.trim();
  return JSON.stringify(value);
}

const yamlKey = (k) => (PLAIN_KEY.test(k) ? k : JSON.stringify(k));

function flowMap(obj) {
  return `{${Object.entries(obj)
    .map(([k, v]) => `${yamlKey(k)}: ${scalar(k, v)}`)
    .join(', ')}}`;
}

// The `mapping:` block for the list: one device per item, one flow map per entry.
export function mappingBlock(list) {
  if (list.length === 0) return 'mapping: []\n';
  let out = 'mapping:\n';
  for (const device of list) {
    let first = true;
    for (const [k, v] of Object.entries(device)) {
      const lead = first ? '  - ' : '    ';
      first = false;
      if (k.toLowerCase() === 'register' && Array.isArray(v)) {
        out += v.length === 0 ? `${lead}${yamlKey(k)}: []\n` : `${lead}${yamlKey(k)}:\n`;
        for (const entry of v)
          out += `      - ${entry && typeof entry === 'object' ? flowMap(entry) : scalar('', entry)}\n`;
      } else {
        out += `${lead}${yamlKey(k)}: ${scalar(k, v)}\n`;
      }
    }
    if (first) out += '  - {}\n';
  }
  return out;
}

// The text with its top-level `mapping` block (the key line and every indented, list or blank line
// after it, up to the last such line that is not blank) replaced by `block`; appended when the
// text has none. Comments inside the old block go with it.
export function replaceMappingBlock(text, block) {
  const lines = text.split('\n');
  const start = lines.findIndex((l) => /^mapping\s*:/i.test(l));
  if (start < 0) return `${text}${text === '' || text.endsWith('\n') ? '' : '\n'}${block}`;
  let end = start + 1;
  for (let i = start + 1; i < lines.length; i++) {
    if (/^[\s-]/.test(lines[i]) && lines[i].trim() !== '') end = i + 1;
    else if (lines[i].trim() !== '') break;
  }
  const rest = lines.slice(end).join('\n');
  return lines.slice(0, start).join('\n') + (start > 0 ? '\n' : '') + block + rest;
}

// The check's items by path: byPath['mapping[0].register[1].addr'] = ['message', …].
export function problemsByPath(items) {
  const out = {};
  for (const { path, message } of items || []) (out[path] ||= []).push(message);
  return out;
}

export const devicePath = (i) => `mapping[${i}]`;
export const entryPath = (i, j) => `mapping[${i}].register[${j}]`;

// Paths at or below a prefix: what a device's list item shows as its problem count.
export function countUnder(byPath, prefix) {
  let n = 0;
  for (const [path, messages] of Object.entries(byPath)) {
    if (path === prefix || path.startsWith(`${prefix}.`) || path.startsWith(`${prefix}[`))
      n += messages.length;
  }
  return n;
}

// Every leaf of an uplink document with the path the decoder reads it by: member names joined by
// dots (a dot or backslash in a name escaped with a backslash), array elements by their index.
export function uplinkLeaves(doc, prefix = '') {
  const out = [];
  const walk = (value, path) => {
    if (value !== null && typeof value === 'object') {
      const entries = Array.isArray(value) ? value.map((v, i) => [String(i), v]) : Object.entries(value);
      for (const [k, v] of entries) {
        const name = Array.isArray(value) ? k : k.replace(/[\\.]/g, (c) => `\\${c}`);
        walk(v, path ? `${path}.${name}` : name);
      }
    } else {
      out.push({ path, value });
    }
  };
  walk(doc, prefix);
  return out;
}

// The devices whose name or EUI holds the text (any case).
export function filterDevices(list, text) {
  const needle = text.trim().toLowerCase();
  const all = list.map((device, index) => ({ device, index }));
  if (!needle) return all;
  return all.filter(
    ({ device }) =>
      fieldValue(device, 'devEUI').toLowerCase().includes(needle) ||
      fieldValue(device, 'devName').toLowerCase().includes(needle),
  );
}
