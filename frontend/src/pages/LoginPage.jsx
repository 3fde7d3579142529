import { useState } from 'react';
import Alert from 'react-bootstrap/Alert';
import Button from 'react-bootstrap/Button';
import Card from 'react-bootstrap/Card';
import Form from 'react-bootstrap/Form';
import { useForm } from 'react-hook-form';
import { useLocation, useNavigate } from 'react-router-dom';
import { api } from '../api';
import { SESSION_EXPIRED_TEXT, useAuth } from '../AuthContext';

// The address that sent the user here (kept by RequireAuth), or "/".
export function returnAddress(state) {
  const from = state && state.from;
  if (!from || typeof from.pathname !== 'string' || from.pathname === '/login') return '/';
  return `${from.pathname}${from.search || ''}${from.hash || ''}`;
}

export default function LoginPage() {
  const { login, expired } = useAuth();
  const navigate = useNavigate();
  const location = useLocation();
  const [result, setResult] = useState('');
  const {
    register,
    handleSubmit,
    formState: { errors, isSubmitting },
  } = useForm({ defaultValues: { user: 'admin', password: '' } });

  const onSubmit = async ({ user, password }) => {
    try {
      const r = await api.post('api/login', { user, password });
      login(r.data.access_token, r.data.refresh_token);
      setResult('Login Success!');
      navigate(returnAddress(location.state), { replace: true });
    } catch {
      setResult('Login Failed!');
    }
  };

  return (
    <div className="d-flex justify-content-center">
      <Card className="login-card">
        <Card.Body>
          {expired ? (
            <Alert variant="warning" className="session-expired">
              {SESSION_EXPIRED_TEXT}
            </Alert>
          ) : null}
          <Form noValidate onSubmit={handleSubmit(onSubmit)}>
            <Form.Group className="mb-3" controlId="login-user">
              <Form.Label>Login</Form.Label>
              <Form.Control
                type="text"
                autoComplete="username"
                placeholder="User"
                isInvalid={!!errors.user}
                {...register('user', { required: 'User is required' })}
              />
              <Form.Control.Feedback type="invalid">{errors.user?.message}</Form.Control.Feedback>
            </Form.Group>
            <Form.Group className="mb-3" controlId="login-password">
              <Form.Label>Password</Form.Label>
              <Form.Control
                type="password"
                autoComplete="current-password"
                placeholder="Password"
                isInvalid={!!errors.password}
                {...register('password', { required: 'Password is required' })}
              />
              <Form.Control.Feedback type="invalid">{errors.password?.message}</Form.Control.Feedback>
            </Form.Group>
            <div className="d-flex align-items-center">
              <Button type="submit" variant="primary" disabled={isSubmitting}>
                Login
              </Button>
              <span className="ms-3 login-result" role="status">
                {result}
              </span>
            </div>
          </Form>
        </Card.Body>
      </Card>
    </div>
  );
}
