import AceEditor from 'react-ace';
import 'ace-builds/src-noconflict/mode-yaml';
import 'ace-builds/src-noconflict/mode-json';
import 'ace-builds/src-noconflict/mode-text';
import 'ace-builds/src-noconflict/theme-cobalt';
import 'ace-builds/src-noconflict/ext-language_tools';

// The Ace editor with the look every page uses. Syntax workers stay off: they would be loaded
// from separate files that the box does not serve.
export default function Editor({ name, mode, value, onChange, readOnly = false, height = '500px' }) {
  return (
    <AceEditor
      name={name}
      mode={mode}
      theme="cobalt"
      width="100%"
      height={height}
      value={value}
      onChange={onChange}
      readOnly={readOnly}
      cursorStart={-1}
      fontSize={14}
      showPrintMargin={false}
      editorProps={{ $blockScrolling: true }}
      setOptions={{
        useWorker: false,
        enableBasicAutocompletion: !readOnly,
        enableLiveAutocompletion: false,
        enableSnippets: false,
        tabSize: 2,
      }}
    />
  );
}
