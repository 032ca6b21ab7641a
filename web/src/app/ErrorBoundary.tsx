import { Component, type ComponentChildren } from 'preact';
import { FatalErrorPanel } from './FatalErrorPanel';

interface State {
  error: unknown;
  trace: string;
  failed: boolean;
}

export class ErrorBoundary extends Component<{ children?: ComponentChildren }, State> {
  state: State = { error: null, trace: '', failed: false };

  componentDidCatch(error: unknown, info?: { componentStack?: string }) {
    const trace = info?.componentStack ?? '';
    console.error('Uncaught error:', error, trace);
    this.setState({ error, trace, failed: true });
  }

  render() {
    if (this.state.failed) return <FatalErrorPanel error={this.state.error} componentTrace={this.state.trace} />;
    return this.props.children;
  }
}
