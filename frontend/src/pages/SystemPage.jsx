import Button from 'react-bootstrap/Button';
import { api } from '../api';
import { requestFailureAlert, useAlerts } from '../alerts';
import AlertList from '../components/AlertList';
import Icon from '../components/Icon';

export default function SystemPage() {
  const { alerts, push, dismiss } = useAlerts();

  const reboot = async () => {
    try {
      await api.post('api/system/restart');
      push({ variant: 'success', message: 'System restart triggered' });
    } catch (error) {
      push(requestFailureAlert(error));
    }
  };

  return (
    <div>
      <h2>System</h2>
      <AlertList alerts={alerts} onClose={dismiss} />
      <Button size="sm" variant="danger" onClick={reboot}>
        <Icon name="replay" /> Reboot
      </Button>
    </div>
  );
}
