// Publishing the engine's stream through a Janus video room, and watching it from there.
export { JanusSession, JanusError } from './api';
export type { JanusMessage, SessionOptions } from './api';
export type { EngineLike } from './engine';
export { publishToJanus, JanusPublication, kWhipClientId } from './publish';
export type { JanusPublishOptions, PublishedInfo, PublicationState } from './publish';
export { JanusSubscription, listPublishers } from './subscribe';
export type { SubscribeOptions } from './subscribe';
