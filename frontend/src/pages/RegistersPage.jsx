import { memo, useCallback, useDeferredValue, useEffect, useMemo, useState } from 'react';
import Badge from 'react-bootstrap/Badge';
import Button from 'react-bootstrap/Button';
import Form from 'react-bootstrap/Form';
import { api, failureText, loadFailureText } from '../api';
import { requestFailureAlert, useAlerts } from '../alerts';
import AlertList from '../components/AlertList';
import Icon from '../components/Icon';
import {
  attachmentName,
  filterGroups,
  formatValue,
  groupAges,
  groupRegisters,
  hasUnits,
  keepUnchanged,
  lastSentText,
  radioText,
  rawHex,
  rawText,
  sourceText,
  statusItems,
  summary,
  typeText,
} from '../registers';

export const REFRESH_MS = 2000;
const COLUMNS = 8;
// The columns with the unit column, shown when the devices lie in more than one Modbus unit.
const columnCount = (units) => (units ? COLUMNS + 1 : COLUMNS);

// Calls poll(signal) every REFRESH_MS, but never while the previous call is under way (a slow one
// is followed at once by the next); stops, and aborts the call under way, when the page closes.
function usePolling(poll) {
  useEffect(() => {
    const controller = new AbortController();
    let timer;
    const tick = async () => {
      const started = Date.now();
      await poll(controller.signal);
      if (!controller.signal.aborted)
        timer = setTimeout(tick, Math.max(0, REFRESH_MS - (Date.now() - started)));
    };
    tick();
    return () => {
      controller.abort();
      clearTimeout(timer);
    };
  }, [poll]);
}

// Every block's table has the same fixed column widths, so that the columns line up and a changed
// cell never makes the browser measure other rows.
function Columns({ units }) {
  return (
    <colgroup>
      {units ? <col className="col-unit" /> : null}
      <col className="col-address" />
      <col className="col-count" />
      <col className="col-type" />
      <col />
      <col className="col-factor" />
      <col className="col-raw" />
      <col className="col-decoded" />
      <col className="col-updated" />
    </colgroup>
  );
}

const RegisterRow = memo(function RegisterRow({ reg, age, units }) {
  return (
    <tr className={reg.neverSet ? 'register-row never-set text-muted' : 'register-row'}>
      {units ? <td className="register-unit">{reg.unit}</td> : null}
      <td>{reg.address}</td>
      <td>{reg.count}</td>
      <td>{typeText(reg)}</td>
      <td className="register-source">{sourceText(reg)}</td>
      <td>{reg.factor}</td>
      <td className="register-raw" title={rawHex(reg.raw)}>
        {rawText(reg.raw)}
      </td>
      <td className="register-value">
        {reg.neverSet ? (
          <Badge bg="secondary">never set</Badge>
        ) : reg.lastSent ? (
          lastSentText(reg)
        ) : (
          formatValue(reg.decoded)
        )}
      </td>
      <td>{age}</td>
    </tr>
  );
});

// The device's last uplink document, fetched when the row opens and again after each new uplink.
function UplinkDetail({ devEui, lastUplink, units }) {
  const [text, setText] = useState('Loading…');
  useEffect(() => {
    let live = true;
    api
      .get(`api/registers/uplink?devEui=${encodeURIComponent(devEui)}`)
      .then((r) => JSON.stringify(r.data, null, 2))
      .catch((error) => loadFailureText(error))
      .then((t) => {
        if (live) setText(t);
      });
    return () => {
      live = false;
    };
  }, [devEui, lastUplink]);
  return (
    <tr className="uplink-detail">
      <td colSpan={columnCount(units)}>
        <pre className="mb-0 small" data-testid={`uplink-${devEui}`}>
          {text}
        </pre>
      </td>
    </tr>
  );
}

const DeviceGroup = memo(
  function DeviceGroup({ group, ages, expanded, onToggle, units }) {
    const { device, registers } = group;
    // A block of its own per device: the browser lays out and paints only the blocks in view.
    return (
      <div className="device-block">
        <table className="table table-sm table-hover registers-table mb-0">
          <Columns units={units} />
          <tbody className="device-group" data-eui={device.devEui}>
            <tr
              className={device.stale ? 'device-row stale table-warning' : 'device-row table-light'}
              onClick={() => onToggle(device.devEui)}
              onKeyDown={(e) => {
                if (e.key === 'Enter' || e.key === ' ') {
                  e.preventDefault();
                  onToggle(device.devEui);
                }
              }}
              tabIndex={0}
              aria-expanded={expanded}
            >
              <th colSpan={columnCount(units)}>
                <Icon name={expanded ? 'expand_less' : 'expand_more'} />{' '}
                <span className="device-name">{device.name || '(no name)'}</span>{' '}
                <span className="device-eui font-monospace text-muted">{device.devEui}</span>
                <span className="device-facts">
                  {units ? <span className="device-unit">unit {device.unit}</span> : null}
                  <span>last uplink: {device.lastUplink ? `${ages.device} ago` : 'never'}</span>
                  <span>fPort {device.fPort ?? '—'}</span>
                  <span>fCnt {device.fCnt ?? '—'}</span>
                  <span>{radioText(device)}</span>
                  {device.stale ? (
                    <Badge bg="warning" text="dark" className="stale-badge">
                      stale
                    </Badge>
                  ) : null}
                </span>
              </th>
            </tr>
            {expanded ? (
              <UplinkDetail devEui={device.devEui} lastUplink={device.lastUplink} units={units} />
            ) : null}
            {registers.map((reg, i) => (
              <RegisterRow key={`${reg.address}-${reg.source}`} reg={reg} age={ages.rows[i]} units={units} />
            ))}
          </tbody>
        </table>
      </div>
    );
  },
  // The age texts are new arrays on every refresh; their joined key says whether one changed.
  (a, b) =>
    a.group === b.group &&
    a.ages.key === b.ages.key &&
    a.expanded === b.expanded &&
    a.onToggle === b.onToggle &&
    a.units === b.units,
);

function StatusStrip({ status }) {
  const items = useMemo(() => statusItems(status), [status]);
  return (
    <div className="status-strip d-flex flex-wrap gap-2 mb-2" data-testid="status-strip">
      {items.map((item) => (
        <Badge key={item.key} bg={item.variant} className={`status-${item.key}`}>
          {item.text}
        </Badge>
      ))}
    </div>
  );
}

// Saves a blob under a name: the browser's download of an object URL.
function saveBlob(blob, name) {
  const url = URL.createObjectURL(blob);
  const link = document.createElement('a');
  link.href = url;
  link.download = name;
  document.body.appendChild(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 0);
}

export default function RegistersPage() {
  const { alerts, push, dismiss } = useAlerts();
  const [view, setView] = useState({ groups: [], nowMs: NaN, loaded: false });
  const [status, setStatus] = useState(null);
  const [refreshError, setRefreshError] = useState('');
  const [query, setQuery] = useState('');
  const [expanded, setExpanded] = useState(() => new Set());
  const deferredQuery = useDeferredValue(query);

  const poll = useCallback(async (signal) => {
    const [registers, st] = await Promise.allSettled([
      api.get('api/registers', { signal }),
      api.get('api/status', { signal }),
    ]);
    if (signal.aborted) return;
    if (registers.status === 'fulfilled') {
      const data = registers.value.data || {};
      setView((prev) => ({
        groups: keepUnchanged(prev.groups, groupRegisters(data)),
        nowMs: Date.parse(data.now),
        loaded: true,
      }));
    }
    if (st.status === 'fulfilled') setStatus(st.value.data);
    const failed =
      registers.status === 'rejected' ? registers.reason : st.status === 'rejected' ? st.reason : null;
    setRefreshError(failed ? failureText(failed) : '');
  }, []);
  usePolling(poll);

  const onToggle = useCallback((devEui) => {
    setExpanded((prev) => {
      const next = new Set(prev);
      if (next.has(devEui)) next.delete(devEui);
      else next.add(devEui);
      return next;
    });
  }, []);

  const shown = useMemo(() => filterGroups(view.groups, deferredQuery), [view.groups, deferredQuery]);
  const counts = useMemo(() => summary(view.groups), [view.groups]);
  const units = useMemo(() => hasUnits(view.groups), [view.groups]);
  const ages = useMemo(
    () => new Map(shown.map((g) => [g.device.devEui, groupAges(g, view.nowMs)])),
    [shown, view.nowMs],
  );

  const download = async () => {
    try {
      const r = await api.get('api/registers.csv', { responseType: 'blob' });
      saveBlob(r.data, attachmentName(r.headers['content-disposition'], 'points.csv'));
    } catch (error) {
      push(requestFailureAlert(error));
    }
  };

  return (
    <div>
      <h2>Registers</h2>
      <AlertList alerts={alerts} onClose={dismiss} />
      <StatusStrip status={status} />
      <div className="d-flex flex-wrap align-items-center gap-2 mb-2">
        <Form.Control
          type="search"
          size="sm"
          className="registers-filter"
          placeholder={
            units ? 'Filter: device, EUI, unit 2, address, source' : 'Filter: device, EUI, address, source'
          }
          aria-label="Filter"
          value={query}
          onChange={(e) => setQuery(e.target.value)}
        />
        <Button size="sm" variant="primary" onClick={download}>
          <Icon name="download" /> Download points list
        </Button>
        <span className="text-muted small registers-summary">
          {counts.devices} devices, {counts.registers} registers
          {counts.stale > 0 ? `, ${counts.stale} stale` : ''}
        </span>
      </div>
      {refreshError ? (
        <div className="alert-message text-danger small mb-2 refresh-error">{refreshError}</div>
      ) : null}
      <div className="registers-list">
        <table className="table table-sm registers-table registers-head mb-0">
          <Columns units={units} />
          <thead>
            <tr>
              {units ? <th>Unit</th> : null}
              <th>Address</th>
              <th>Count</th>
              <th>Type</th>
              <th>Source / value</th>
              <th>Factor</th>
              <th>Raw words</th>
              <th>Decoded</th>
              <th>Updated</th>
            </tr>
          </thead>
        </table>
        {shown.map((group) => (
          <DeviceGroup
            key={group.device.devEui}
            group={group}
            ages={ages.get(group.device.devEui)}
            expanded={expanded.has(group.device.devEui)}
            onToggle={onToggle}
            units={units}
          />
        ))}
      </div>
      {view.loaded && shown.length === 0 ? <p className="text-muted">No registers to show.</p> : null}
    </div>
  );
}
