import Card from 'react-bootstrap/Card';
import FilePage from './FilePage';

export default function NetworkPage() {
  return (
    <FilePage title="Network" fileKey="network" mode="text">
      <Card bg="warning" className="mt-3">
        <Card.Header>Note</Card.Header>
        <Card.Body>
          <Card.Text>Network settings require a reboot to be active.</Card.Text>
        </Card.Body>
      </Card>
    </FilePage>
  );
}
