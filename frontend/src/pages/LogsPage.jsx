import { useEffect, useState } from 'react';
import Tab from 'react-bootstrap/Tab';
import Tabs from 'react-bootstrap/Tabs';
import { api, failureText, fileUrl } from '../api';
import Editor from '../components/Editor';

export const LOG_FILES = [
  { key: 'deviceData', title: 'devicedata.json' },
  { key: 'registerMap', title: 'register-map.json' },
  { key: 'localConf', title: 'local_conf.json' },
];

export default function LogsPage() {
  const [texts, setTexts] = useState({});

  useEffect(() => {
    let live = true;
    LOG_FILES.forEach(({ key }) => {
      api
        .get(fileUrl(key))
        .then((r) => (r.data ? r.data.text : ''))
        .catch((error) => failureText(error))
        .then((text) => {
          if (live) setTexts((t) => ({ ...t, [key]: typeof text === 'string' ? text : '' }));
        });
    });
    return () => {
      live = false;
    };
  }, []);

  return (
    <div>
      <h2>Logs</h2>
      <Tabs
        defaultActiveKey={LOG_FILES[0].key}
        id="logs-tabs"
        className="mb-2"
        mountOnEnter
        transition={false}
      >
        {LOG_FILES.map(({ key, title }) => (
          <Tab eventKey={key} title={title} key={key}>
            <Editor name={`log-${key}`} mode="json" value={texts[key] || ''} readOnly />
          </Tab>
        ))}
      </Tabs>
    </div>
  );
}
