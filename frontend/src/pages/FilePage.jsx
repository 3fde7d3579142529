import { useCallback, useEffect, useState } from 'react';
import Button from 'react-bootstrap/Button';
import { api, fileUrl, loadFailureText, serverErrorText } from '../api';
import { useAlerts } from '../alerts';
import AlertList from '../components/AlertList';
import Editor from '../components/Editor';
import Icon from '../components/Icon';

// One editable file of the gateway: loaded on opening and on Restore, written back on Save.
export default function FilePage({ title, fileKey, mode, children }) {
  const { alerts, push, dismiss } = useAlerts();
  const [text, setText] = useState('');

  const load = useCallback(async () => {
    try {
      const r = await api.get(fileUrl(fileKey));
      const value = r.data ? r.data.text : undefined;
      setText(value === undefined ? '' : value);
    } catch (error) {
      setText(loadFailureText(error));
    }
  }, [fileKey]);

  useEffect(() => {
    load();
  }, [load]);

  const save = async () => {
    if (typeof text !== 'string') {
      push({ variant: 'danger', heading: 'Failed to save file', message: 'Not a string' });
      return;
    }
    try {
      await api.post(fileUrl(fileKey), text, { headers: { 'Content-Type': 'text/plain' } });
      push({ variant: 'success', message: 'File saved' });
    } catch (error) {
      push({
        variant: 'danger',
        heading: 'Failed to save file',
        message: serverErrorText(error) || 'Unknown error',
      });
    }
  };

  return (
    <div>
      <h2>{title}</h2>
      <AlertList alerts={alerts} onClose={dismiss} />
      <Editor
        name={`editor-${fileKey}`}
        mode={mode}
        value={typeof text === 'string' ? text : JSON.stringify(text)}
        onChange={setText}
      />
      <div className="mt-2 d-flex gap-2">
        <Button size="sm" variant="primary" onClick={save}>
          <Icon name="save" /> Save
        </Button>
        <Button size="sm" variant="danger" onClick={load}>
          <Icon name="undo" /> Restore
        </Button>
      </div>
      {children}
    </div>
  );
}
