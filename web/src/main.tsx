import { render } from 'preact';
import './styles.css';
import { installEventEntry } from './bridge';
import { installConsoleCapture } from './lib/log-buffer';
import { installGlobalErrorHandler } from './lib/global-error';
import { AppRoot } from './app/AppRoot';
import { ErrorBoundary } from './app/ErrorBoundary';

installEventEntry();
installConsoleCapture();
// Views open their own menus through the flyout; the browser's menu never shows.
document.addEventListener('contextmenu', (e) => e.preventDefault());
installGlobalErrorHandler();

const root = document.getElementById('root');
if (root) {
  // The first render replaces the static splash.
  root.replaceChildren();
  render(
    <ErrorBoundary>
      <AppRoot />
    </ErrorBoundary>,
    root,
  );
}
