export default function Icon({ name }) {
  return (
    <span className="material-icons icon-inline" aria-hidden="true">
      {name}
    </span>
  );
}
