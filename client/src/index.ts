// zeltrane-client: the typed parent of the zeltrane engine.
export { Engine, type EngineOptions, type Listeners, type ListenerName, type Mode, type ProtocolError } from './engine';
export * from './errors';
export * from './protocol';
export { Viewer, type ViewerOptions, type SignallingTransport, type ToViewer, type FromViewer } from './viewer';
export * from './janus';
