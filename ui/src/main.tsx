import { render } from 'preact';
import { App } from './App';
import { loadLanguage, storedLanguage } from './i18n';
import './styles.css';

loadLanguage(storedLanguage()).then(() => render(<App />, document.getElementById('root')!));
