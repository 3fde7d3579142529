import Col from 'react-bootstrap/Col';
import Container from 'react-bootstrap/Container';
import Nav from 'react-bootstrap/Nav';
import Row from 'react-bootstrap/Row';
import { Navigate, NavLink, Outlet, Route, Routes, useLocation } from 'react-router-dom';
import { useAuth } from './AuthContext';
import Header from './components/Header';
import ConfigPage from './pages/ConfigPage';
import LoginPage from './pages/LoginPage';
import LogsPage from './pages/LogsPage';
import MappingsPage from './pages/MappingsPage';
import NetworkPage from './pages/NetworkPage';
import RegistersPage from './pages/RegistersPage';
import SystemPage from './pages/SystemPage';

export const NAV_LINKS = [
  { to: '/config', label: 'Config' },
  { to: '/network', label: 'Network' },
  { to: '/logs', label: 'Logs' },
  { to: '/system', label: 'System' },
  { to: '/registers', label: 'Registers' },
  { to: '/mappings', label: 'Mappings' },
];

// Every address but "/login" needs a login; the address asked for is remembered.
function RequireAuth({ children }) {
  const { loggedIn } = useAuth();
  const location = useLocation();
  if (!loggedIn) return <Navigate to="/login" replace state={{ from: location }} />;
  return children;
}

function Layout() {
  return (
    <Row>
      <Col md={3} lg={2}>
        <h5>Navigation</h5>
        <Nav variant="pills" className="flex-column">
          {NAV_LINKS.map(({ to, label }) => (
            <Nav.Link as={NavLink} to={to} key={to}>
              {label}
            </Nav.Link>
          ))}
        </Nav>
      </Col>
      <Col md={9} lg={10}>
        <Outlet />
      </Col>
    </Row>
  );
}

export default function App() {
  return (
    <>
      <Header />
      <Container fluid>
        <Routes>
          <Route path="/login" element={<LoginPage />} />
          <Route
            element={
              <RequireAuth>
                <Layout />
              </RequireAuth>
            }
          >
            <Route path="/" element={<Navigate to="/config" replace />} />
            <Route path="/config" element={<ConfigPage />} />
            <Route path="/network" element={<NetworkPage />} />
            <Route path="/logs" element={<LogsPage />} />
            <Route path="/system" element={<SystemPage />} />
            <Route path="/registers" element={<RegistersPage />} />
            <Route path="/mappings" element={<MappingsPage />} />
            <Route path="*" element={<Navigate to="/" replace />} />
          </Route>
        </Routes>
      </Container>
    </>
  );
}
