import { memo, useCallback, useEffect, useMemo, useState } from 'react';
import Alert from 'react-bootstrap/Alert';
import Badge from 'react-bootstrap/Badge';
import Button from 'react-bootstrap/Button';
import Col from 'react-bootstrap/Col';
import Form from 'react-bootstrap/Form';
import ListGroup from 'react-bootstrap/ListGroup';
import Row from 'react-bootstrap/Row';
import Table from 'react-bootstrap/Table';
import { api, fileUrl, loadFailureText } from '../api';
import { requestFailureAlert, useAlerts } from '../alerts';
import AlertList from '../components/AlertList';
import Icon from '../components/Icon';
import {
  DEVICE_FIELDS,
  ENTRY_FIELDS,
  countUnder,
  devicePath,
  entryPath,
  fieldValue,
  filterDevices,
  keyOf,
  mappingBlock,
  problemsByPath,
  replaceMappingBlock,
  uplinkLeaves,
  withField,
} from '../mappings';

// How long typing may pause before the text is checked (one check per pause, not per key).
export const CHECK_DELAY_MS = 250;
// The device list shows this many at once; the filter finds the others.
const LIST_LIMIT = 200;

const entriesOf = (device) => {
  const list = device[keyOf(device, 'register')];
  return Array.isArray(list) ? list : [];
};
const withEntries = (device, entries) => ({ ...device, [keyOf(device, 'register')]: entries });

function Field({ path, label, value, secret, problems, onChange, onFocus }) {
  const messages = problems[path];
  return (
    <Form.Group className="mb-2" as={Col} md={3}>
      <Form.Label className="small mb-0">{label}</Form.Label>
      <Form.Control
        size="sm"
        data-path={path}
        type={secret ? 'password' : 'text'}
        autoComplete="off"
        value={value}
        isInvalid={!!messages}
        onChange={(e) => onChange(e.target.value)}
        onFocus={onFocus}
      />
      {messages ? <Form.Control.Feedback type="invalid">{messages.join('; ')}</Form.Control.Feedback> : null}
    </Form.Group>
  );
}

const EntryRow = memo(function EntryRow({
  device,
  j,
  entry,
  problems,
  overlaps,
  preview,
  onEntry,
  onRemove,
  onFocus,
}) {
  const path = entryPath(device, j);
  const rowMessages = [...(problems[path] || []), ...(overlaps[path] || [])];
  return (
    <tr className={overlaps[path] ? 'entry-row table-danger' : 'entry-row'} data-path={path}>
      {ENTRY_FIELDS.map(({ key }) => {
        const messages = problems[`${path}.${key}`];
        return (
          <td key={key}>
            <Form.Control
              size="sm"
              data-path={`${path}.${key}`}
              value={fieldValue(entry, key)}
              isInvalid={!!messages}
              title={messages ? messages.join('; ') : undefined}
              onChange={(e) => onEntry(j, withField(entry, key, e.target.value))}
              onFocus={() => onFocus(j)}
            />
          </td>
        );
      })}
      <td className="preview-cell" data-path={path}>
        {preview ? (
          preview.missing ? (
            <Badge bg="warning" text="dark">
              not in the uplink
            </Badge>
          ) : preview.error ? (
            <Badge bg="danger">{preview.error}</Badge>
          ) : preview.decoded === null || preview.decoded === undefined ? (
            <span className="text-muted">—</span>
          ) : (
            <span className="preview-value">{String(preview.decoded)}</span>
          )
        ) : null}
        {rowMessages.length ? (
          <div className="small text-danger row-problems">{rowMessages.join('; ')}</div>
        ) : null}
      </td>
      <td>
        <Button size="sm" variant="outline-danger" title="Remove entry" onClick={() => onRemove(j)}>
          <Icon name="delete" />
        </Button>
      </td>
    </tr>
  );
});

// One device of the list; unchanged devices keep their object, so a key typed elsewhere skips them.
const DeviceItem = memo(function DeviceItem({ device, index, active, problemCount, onSelect }) {
  return (
    <ListGroup.Item
      action
      active={active}
      data-eui={fieldValue(device, 'devEUI')}
      onClick={() => onSelect(index)}
    >
      {fieldValue(device, 'devName') || '(no name)'}{' '}
      <span className="text-muted">{fieldValue(device, 'devEUI')}</span>
      {problemCount ? (
        <Badge bg="danger" className="ms-1">
          {problemCount}
        </Badge>
      ) : null}
    </ListGroup.Item>
  );
});

// The import's rows as a diff: what each row of the list does, or why it is refused.
function ImportPreview({ result, onApply, onCancel }) {
  const counts = {};
  for (const r of result.rows) counts[r.status] = (counts[r.status] || 0) + 1;
  const variant = {
    changed: 'warning',
    added: 'success',
    removed: 'danger',
    refused: 'danger',
    unchanged: 'secondary',
  };
  return (
    <div className="import-preview border rounded p-2 mb-2">
      <div className="mb-1 import-summary">
        {Object.entries(counts)
          .map(([status, n]) => `${n} ${status}`)
          .join(', ')}
      </div>
      <Table size="sm" className="small import-rows">
        <tbody>
          {result.rows
            .filter((r) => r.status !== 'unchanged')
            .map((r) => (
              <tr key={`${r.status}:${r.line}:${r.devEui}:${r.address}`} className={`import-${r.status}`}>
                <td>{r.line ? `line ${r.line}` : ''}</td>
                <td>
                  <Badge bg={variant[r.status]}>{r.status}</Badge>
                </td>
                <td>{r.devEui}</td>
                <td>{r.address}</td>
                <td>{r.reason}</td>
              </tr>
            ))}
        </tbody>
      </Table>
      <div className="d-flex gap-2">
        <Button size="sm" className="apply-import" onClick={onApply} disabled={!result.ok}>
          Apply import
        </Button>
        <Button size="sm" variant="outline-secondary" onClick={onCancel}>
          Cancel
        </Button>
        {result.ok ? null : (
          <span className="small text-danger">Nothing is applied while a row is refused.</span>
        )}
      </div>
    </div>
  );
}

export default function MappingsPage() {
  const { alerts, push, dismiss } = useAlerts();
  const [fileText, setFileText] = useState(null);
  const [list, setList] = useState([]);
  const [dirty, setDirty] = useState(false);
  const [selected, setSelected] = useState(0);
  const [filter, setFilter] = useState('');
  const [check, setCheck] = useState({ problems: [], overlaps: [] });
  const [preview, setPreview] = useState({});
  const [uplink, setUplink] = useState(null);
  const [activeEntry, setActiveEntry] = useState(0);
  const [phase, setPhase] = useState('idle'); // idle | saving | restarting
  const [configState, setConfigState] = useState(null);
  const [loadError, setLoadError] = useState('');
  const [imported, setImported] = useState(null);
  const [format, setFormat] = useState('yaml');

  // The whole text as it would be saved. Built only when it is sent (once typing pauses), not on
  // every key: with thousands of entries that takes longer than a frame.
  const candidateText = useCallback(
    () => (fileText === null ? null : replaceMappingBlock(fileText, mappingBlock(list))),
    [fileText, list],
  );

  const load = useCallback(async () => {
    try {
      const [file, mappings] = await Promise.all([
        api.get(fileUrl('config')),
        api.get('api/config/mappings'),
      ]);
      setFileText(file.data.text);
      setList(mappings.data.mappings);
      setFormat(mappings.data.format || 'yaml');
      setDirty(false);
      setLoadError('');
    } catch (error) {
      setLoadError(loadFailureText(error));
    }
  }, []);
  const readStatus = useCallback(async () => {
    const r = await api.get('api/status');
    setConfigState(r.data.config || null);
  }, []);

  useEffect(() => {
    load();
    readStatus().catch(() => {});
  }, [load, readStatus]);

  // Every change is checked by the daemon itself, once typing pauses.
  useEffect(() => {
    if (fileText === null) return undefined;
    const controller = new AbortController();
    const timer = setTimeout(async () => {
      try {
        const r = await api.post('api/config/check', candidateText(), {
          headers: { 'Content-Type': 'text/plain' },
          signal: controller.signal,
        });
        setCheck(r.data);
      } catch {
        // A failed check leaves the last answer standing; saving reports its own failure.
      }
    }, CHECK_DELAY_MS);
    return () => {
      clearTimeout(timer);
      controller.abort();
    };
  }, [fileText, candidateText]);

  const device = list[selected];
  const eui = device ? fieldValue(device, 'devEUI') : '';

  // The device's last uplink and what each entry makes of it, from the daemon (also for a device
  // the running configuration does not map yet, while the daemon keeps its uplinks).
  useEffect(() => {
    if (!eui || fileText === null || phase === 'restarting') {
      setPreview({});
      setUplink(null);
      return undefined;
    }
    const controller = new AbortController();
    const timer = setTimeout(async () => {
      try {
        const r = await api.post(`api/config/preview?devEui=${encodeURIComponent(eui)}`, candidateText(), {
          headers: { 'Content-Type': 'text/plain' },
          signal: controller.signal,
        });
        const byPath = {};
        for (const row of r.data.registers) byPath[row.path] = row;
        setPreview(byPath);
        setUplink(r.data.uplink);
      } catch {
        if (!controller.signal.aborted) {
          setPreview({});
          setUplink(null);
        }
      }
    }, CHECK_DELAY_MS);
    return () => {
      clearTimeout(timer);
      controller.abort();
    };
  }, [eui, fileText, candidateText, phase]);

  const problems = useMemo(() => problemsByPath(check.problems), [check]);
  const overlaps = useMemo(() => problemsByPath(check.overlaps), [check]);

  const edit = useCallback((fn) => {
    setList((old) => fn(old));
    setDirty(true);
  }, []);
  const setDevice = useCallback(
    (next) => edit((old) => old.map((d, i) => (i === selected ? next : d))),
    [edit, selected],
  );
  const onEntry = useCallback(
    (j, entry) =>
      edit((old) =>
        old.map((d, i) =>
          i === selected
            ? withEntries(
                d,
                entriesOf(d).map((e, k) => (k === j ? entry : e)),
              )
            : d,
        ),
      ),
    [edit, selected],
  );
  const onRemove = useCallback(
    (j) =>
      edit((old) =>
        old.map((d, i) =>
          i === selected
            ? withEntries(
                d,
                entriesOf(d).filter((_, k) => k !== j),
              )
            : d,
        ),
      ),
    [edit, selected],
  );
  const addEntry = () => {
    const entries = entriesOf(device);
    setActiveEntry(entries.length);
    setDevice(withEntries(device, [...entries, { addr: '', type: 'int16', value: '' }]));
  };
  const addDevice = () => {
    edit((old) => [...old, { devEUI: '', devName: '', register: [] }]);
    setSelected(list.length);
    setFilter('');
  };
  const removeDevice = () => {
    edit((old) => old.filter((_, i) => i !== selected));
    setSelected(0);
  };
  const pickLeaf = (leafPath) => {
    const entries = entriesOf(device);
    if (activeEntry < entries.length)
      onEntry(activeEntry, withField(entries[activeEntry], 'value', leafPath));
  };

  const save = async () => {
    setPhase('saving');
    const text = candidateText();
    try {
      await api.post(fileUrl('config'), text, { headers: { 'Content-Type': 'text/plain' } });
      setFileText(text);
      setDirty(false);
      push({ variant: 'success', message: 'Saved. "Apply now" restarts the daemon on it.' });
    } catch (error) {
      push(requestFailureAlert(error));
    }
    setPhase('idle');
  };

  // The daemon restarts; the page waits for it to answer again, then shows how the start went.
  const apply = async () => {
    setPhase('restarting');
    try {
      await api.post('api/config/apply');
      const started = Date.now();
      for (;;) {
        await new Promise((r) => setTimeout(r, 500));
        try {
          await readStatus();
          if (Date.now() - started > 1000) break;
        } catch {
          // Not back yet.
        }
      }
      await load();
    } catch (error) {
      push(requestFailureAlert(error));
    }
    setPhase('idle');
  };

  // A points list read from a file: previewed as a diff, applied to the form as a whole.
  const importFile = async (file) => {
    if (!file) return;
    try {
      const csv = await file.text();
      const r = await api.post('api/config/import', { config: candidateText(), csv });
      setImported(r.data);
    } catch (error) {
      push(requestFailureAlert(error));
    }
  };
  const applyImport = () => {
    edit(() => imported.mappings);
    setImported(null);
  };
  const downloadPoints = async () => {
    try {
      const r = await api.get('api/registers.csv', { responseType: 'text', transformResponse: (d) => d });
      const link = document.createElement('a');
      link.href = URL.createObjectURL(new Blob([r.data], { type: 'text/csv' }));
      link.download = 'points.csv';
      link.click();
      URL.revokeObjectURL(link.href);
    } catch (error) {
      push(requestFailureAlert(error));
    }
  };

  const shown = useMemo(() => filterDevices(list, filter), [list, filter]);
  const leaves = useMemo(() => (uplink ? uplinkLeaves(uplink) : []), [uplink]);

  if (loadError) return <Alert variant="danger">{loadError}</Alert>;

  return (
    <div className="mappings-page">
      <h2>Mappings</h2>
      <AlertList alerts={alerts} onClose={dismiss} />
      {configState && configState.rolledBack ? (
        <Alert variant="danger" className="rolled-back">
          The saved configuration failed to start; the daemon runs on the last known-good copy.
          <div className="small">{configState.error}</div>
        </Alert>
      ) : null}
      <div className="mb-2 d-flex gap-2 align-items-center">
        <Button
          size="sm"
          onClick={save}
          disabled={!dirty || phase !== 'idle' || check.problems.length > 0 || format !== 'yaml'}
        >
          <Icon name="save" /> Save
        </Button>
        <Button size="sm" variant="warning" onClick={apply} disabled={dirty || phase !== 'idle'}>
          <Icon name="replay" /> Apply now
        </Button>
        <Form.Label className="btn btn-sm btn-outline-secondary mb-0">
          <Icon name="upload" /> Import points list
          <Form.Control
            type="file"
            accept=".csv,text/csv"
            className="d-none import-file"
            onChange={(e) => {
              importFile(e.target.files[0]);
              e.target.value = '';
            }}
          />
        </Form.Label>
        <Button size="sm" variant="outline-secondary" onClick={downloadPoints}>
          <Icon name="download" /> Export points list
        </Button>
        {phase === 'restarting' ? <span className="restarting">Restarting…</span> : null}
        <span className="problem-count small text-muted">
          {check.problems.length} problem(s), {check.overlaps.length / 2} overlap(s)
        </span>
      </div>
      {format !== 'yaml' ? (
        <Alert variant="warning" className="not-yaml">
          The configuration file is read as {format}: this page writes YAML and cannot save it. Edit it on the
          Config page.
        </Alert>
      ) : null}
      {imported ? (
        <ImportPreview result={imported} onApply={applyImport} onCancel={() => setImported(null)} />
      ) : null}
      {check.problems
        .filter((p) => !p.path.startsWith('mapping['))
        .map((p) => (
          <Alert key={`${p.path}:${p.message}`} variant="warning" className="py-1 small file-problem">
            {p.path ? `${p.path}: ` : ''}
            {p.message}
          </Alert>
        ))}
      <Row>
        <Col md={3}>
          <Form.Control
            size="sm"
            className="mb-2 device-filter"
            placeholder="Filter by name or EUI"
            value={filter}
            onChange={(e) => setFilter(e.target.value)}
          />
          <ListGroup className="device-list small">
            {shown.slice(0, LIST_LIMIT).map(({ device: d, index }) => (
              <DeviceItem
                key={index}
                device={d}
                index={index}
                active={index === selected}
                problemCount={
                  countUnder(problems, devicePath(index)) + countUnder(overlaps, devicePath(index))
                }
                onSelect={setSelected}
              />
            ))}
          </ListGroup>
          {shown.length > LIST_LIMIT ? (
            <div className="small text-muted">{shown.length - LIST_LIMIT} more: filter to find them</div>
          ) : null}
          <Button size="sm" className="mt-2 add-device" variant="outline-primary" onClick={addDevice}>
            <Icon name="add" /> Add device
          </Button>
        </Col>
        <Col md={9}>
          {device ? (
            <>
              <Row className="device-form">
                {DEVICE_FIELDS.map(({ key, label, kind }) => (
                  <Field
                    key={key}
                    path={`${devicePath(selected)}.${key}`}
                    label={label}
                    secret={kind === 'secret'}
                    value={fieldValue(device, key)}
                    problems={problems}
                    onChange={(text) => setDevice(withField(device, key, text))}
                  />
                ))}
              </Row>
              <Table size="sm" className="entries">
                <thead>
                  <tr>
                    {ENTRY_FIELDS.map(({ key, label }) => (
                      <th key={key}>{label}</th>
                    ))}
                    <th>Preview</th>
                    <th />
                  </tr>
                </thead>
                <tbody>
                  {entriesOf(device).map((entry, j) => (
                    <EntryRow
                      key={j}
                      device={selected}
                      j={j}
                      entry={entry}
                      problems={problems}
                      overlaps={overlaps}
                      preview={preview[entryPath(selected, j)]}
                      onEntry={onEntry}
                      onRemove={onRemove}
                      onFocus={setActiveEntry}
                    />
                  ))}
                </tbody>
              </Table>
              <div className="d-flex gap-2">
                <Button size="sm" variant="outline-primary" className="add-entry" onClick={addEntry}>
                  <Icon name="add" /> Add entry
                </Button>
                <Button size="sm" variant="outline-danger" onClick={removeDevice}>
                  <Icon name="delete" /> Remove device
                </Button>
              </div>
              <h6 className="mt-3">Last uplink</h6>
              {uplink ? (
                <Table size="sm" className="uplink-leaves small">
                  <tbody>
                    {leaves.map(({ path, value }) => (
                      <tr
                        key={path}
                        className="uplink-leaf"
                        data-leaf={path}
                        onClick={() => pickLeaf(path)}
                        role="button"
                      >
                        <td>
                          <code>{path}</code>
                        </td>
                        <td>{JSON.stringify(value)}</td>
                      </tr>
                    ))}
                  </tbody>
                </Table>
              ) : (
                <div className="small text-muted no-uplink">No uplink from this device yet.</div>
              )}
              <div className="small text-muted">
                A click on a leaf makes it the source of the entry last edited.
              </div>
            </>
          ) : (
            <div className="text-muted">No devices mapped.</div>
          )}
        </Col>
      </Row>
    </div>
  );
}
