import Alert from 'react-bootstrap/Alert';

export default function AlertList({ alerts, onClose }) {
  return (
    <div className="alert-list">
      {alerts.map((a) => (
        <Alert key={a.id} variant={a.variant} dismissible onClose={() => onClose(a.id)}>
          {a.heading ? <Alert.Heading as="h6">{a.heading}</Alert.Heading> : null}
          <div className="alert-message">{a.message}</div>
        </Alert>
      ))}
    </div>
  );
}
