import FilePage from './FilePage';

export default function ConfigPage() {
  return <FilePage title="Config" fileKey="config" mode="yaml" />;
}
