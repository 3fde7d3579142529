import { useEffect, useState } from 'react';
import Button from 'react-bootstrap/Button';
import Container from 'react-bootstrap/Container';
import Navbar from 'react-bootstrap/Navbar';
import { useNavigate } from 'react-router-dom';
import { api } from '../api';
import { useAuth } from '../AuthContext';
import Icon from './Icon';

export default function Header() {
  const { loggedIn, logout } = useAuth();
  const navigate = useNavigate();
  const [version, setVersion] = useState('');

  useEffect(() => {
    let live = true;
    api
      .get('version')
      .then((r) => {
        if (live && r.data && typeof r.data.version === 'string') setVersion(r.data.version);
      })
      .catch(() => {});
    return () => {
      live = false;
    };
  }, []);

  const onLogout = () => {
    logout();
    navigate('/login');
  };

  return (
    <Navbar bg="light" className="mb-3 border-bottom">
      <Container fluid>
        <Navbar.Brand className="d-flex align-items-center">
          <img src="/logo.png" width="140" alt="Kestor" className="me-3" />
          <div>
            <div className="app-title">LoRaWAN Modbus Gateway</div>
            <div className="app-version text-muted small" data-testid="version">
              {version ? `v${version}` : ''}
            </div>
          </div>
        </Navbar.Brand>
        {loggedIn ? (
          <Button variant="danger" size="sm" onClick={onLogout}>
            <Icon name="close" /> Logout
          </Button>
        ) : null}
      </Container>
    </Navbar>
  );
}
