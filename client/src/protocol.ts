// The engine's control protocol as types: command names with their argument and result
// shapes, event names with their data, and the three envelopes on the wire. Everything the
// client and its users know about the protocol comes from here; `shapes` repeats the key sets
// of the main results and events at run time so that the tests can hold them against a
// running engine (a compile-time check keeps each list equal to its type's keys).

/** A JSON value as the engine reads and writes it. */
export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };
export type JsonObject = { [key: string]: Json };

/** Remote tiers, ordered high before mid before low. */
export type Tier = 'high' | 'mid' | 'low';
/** A launch-document rectangle: x, y, width, height in output pixels. */
export type Rect = [number, number, number, number];
/** An attitude quaternion x, y, z, w. */
export type Quaternion = [number, number, number, number];

/** Commands without arguments still carry an object on the wire. */
export type NoArgs = Record<string, never>;

/** A success that changed nothing ("ignored": true and why). */
export interface Ignored<Reason extends string = string> {
  ignored: true;
  reason: Reason;
}
export type StalePeer = Ignored<'stalePeerGeneration'>;

/** Identity of a published peer; every peer command and event carries it. */
export interface PeerKey {
  clientId: string;
  generation: number;
}
/** Identity of an input opened by the parent. */
export interface InputKey {
  sourceId: string;
  generation: number;
}

// ---- scene, composition, output ----------------------------------------------------------

export interface SceneUpdate {
  revision: number;
  swap_sources: boolean;
  width: number;
  height: number;
  pip_rect: Rect;
  pip_visible?: boolean;
  main_visible?: boolean;
  model_rect: Rect;
  logo_rect: Rect;
  text_rect: Rect;
  quaternion: Quaternion;
}
export interface SceneUpdated {
  accepted: true;
  revision: number;
}
export interface SceneStatus {
  revision: number;
  renderedRevision: number;
  width: number;
  height: number;
  swapSources: boolean;
  framesRendered: number;
  coalescedMainFrames: number;
  mediaPath: string;
  framesEncoded: number;
  encodedFrameAgeMs: number | null;
  encoderImplementation: string | null;
  encoderAdapterId: string | null;
  encoderAdapterLuid: string | null;
  softwareReason: string | null;
  device: Json;
  outputFps: number;
  outputFrameAgeMs: number | null;
  renderedWidth: number;
  renderedHeight: number;
}
export interface SceneSource {
  frames: number;
  hasFrame: boolean;
  width: number;
  height: number;
}

export interface PipPosition {
  x: number;
  y: number;
  scale: number;
}
export interface Assignment {
  generation: number;
  revision: number;
  mainSourceId?: string | null;
  pip: { sourceId: string; position: PipPosition }[];
  mediaDemand: boolean;
  inputGenerations: Record<string, number>;
}
export interface AssignedSource {
  sourceId: string;
  generation: number | null;
  hasFrame: boolean;
  frames: number;
  frameAgeMs: number | null;
  width: number;
  height: number;
}
export interface CompositionCommitted {
  applied: true;
  renderRevision: number;
  sources: AssignedSource[];
}
export interface CompositionStatus {
  assignment: Required<Assignment>;
  width: number;
  height: number;
  renderRevision: number;
  renderedRevision: number;
  sources: AssignedSource[];
}
export interface OutputConfigure {
  width: number;
  height: number;
  /** bit/s, 2048 to 4294967295 */
  maxBitrate: number;
  generation: number;
  revision: number;
  mainSourceId?: string | null;
}
export interface OutputConfigured {
  width: number;
  height: number;
  renderRevision: number;
  updated: true;
}

// ---- snapshots ---------------------------------------------------------------------------

export interface SnapshotCapture {
  captureId: number;
  /** 0 to 100 */
  quality: number;
}
export interface SnapshotAccepted {
  accepted: true;
  captureId: number;
}
export interface SnapshotId {
  captureId: number;
}
export type SnapshotStatus =
  | { captureId: number; ready: false }
  | {
      captureId: number;
      ready: true;
      path: string;
      width: number;
      height: number;
      byteLength: number;
      mimeType: 'image/jpeg';
      quality: number;
      timestamp: number;
      sceneRevision: number;
    }
  | { captureId: number; ready: false; failed: true; reason: string }
  | { captureId: number; ready: false; released: true };
export interface SnapshotReleased {
  released: true;
  alreadyReleased: boolean;
}

// ---- overlay -----------------------------------------------------------------------------

/** Overlay configuration keys the engine reads; others are kept but not drawn. */
export interface OverlayConfig {
  overlayEnabled?: boolean;
  fields?: string[];
  overlayOneText?: string;
  overlayTwoText?: string;
  overlayHeadingBar?: boolean;
  overlayModel?: boolean;
  rovModel?: string;
  modelRefresh?: number;
  overlayModelScale?: number;
  logoPath?: string;
  logoScale?: number;
  overlayColor?: string;
  overlayFontSize?: number;
  [key: string]: Json | undefined;
}
export interface OverlayLayoutItem {
  key: string;
  x: number;
  y: number;
  w: number;
  h: number;
  lines?: string[];
}
export interface OverlayLayout {
  items: OverlayLayoutItem[];
}
export interface OverlayMeasuredItem {
  key: string;
  text: string;
  lines: string[];
  w: number;
  h: number;
  lineHeight: number;
}
export interface OverlayMeasurement {
  width: number;
  height: number;
  items: OverlayMeasuredItem[];
  obstacles: { x: number; y: number; w: number; h: number }[];
}
export interface OverlayState {
  overlay: { config: Json; data: Json; layout: Json };
  stage: { config: JsonObject; data: JsonObject };
}
export interface OverlayFrame {
  config: OverlayConfig;
  data: JsonObject;
  layout: OverlayLayout;
}

// ---- inputs ------------------------------------------------------------------------------

export interface IceSettings {
  stunServer?: string;
  turnServers: string[];
  relayOnly: boolean;
}
export type InputTransport =
  | ({ kind: 'webrtc' } & IceSettings)
  | {
      kind: 'vessor';
      host: string;
      port: number;
      streamId: string;
      localAddresses: string[];
      ice?: IceSettings;
    };
export interface InputOpen extends InputKey {
  jitterBufferMs: number;
  h264Reorder?: boolean;
  freezeThresholdMs: number;
  continuous?: boolean;
  transport: InputTransport;
}
export interface InputStatus extends InputKey {
  hasFrame: boolean;
  continuous: boolean;
  audioPackets: number;
  audioDropped: number;
  /** The camera offered sound that this input does not take; it goes to a discarding sink. */
  audioDiscarded: boolean;
  audioCodec: 'audio/opus' | null;
  frameWithinFreezeBudget: boolean;
  frames: number;
  frameAgeMs: number | null;
  sessionAgeMs: number;
  width: number;
  height: number;
  failed: boolean;
  decoder: string | null;
  hardwareQualified: boolean;
  h264DecoderCompliance: string | null;
  decoderAdapterId: string | null;
  decoderAdapterLuid: string | null;
  memory: string | null;
  recovery?: {
    decodedGapsAtLeast100Ms: number;
    maxDecodedGapMs: number | null;
    rtp: { jitterBuffers: number; packetsLost: number; packetsLate: number } | null;
  };
}
export interface InputDiagnostics {
  activeInputs: number;
  cachedInputs: number;
  encoderElements: { factory: string; state: string }[];
  decoderElements: number;
}

// ---- peers and support sessions ----------------------------------------------------------

export interface PeerCreate extends PeerKey {
  stunServer?: string;
  turnServers: string[];
  relayOnly: boolean;
  orderedInput: boolean;
  whip?: boolean;
  maxTier?: Tier;
  supportSource?: string;
  /** With whip only: an address of this machine's interfaces the WHIP peer also gathers on. */
  localAddress?: string;
}
export type PeerCreated =
  | { accepted: true }
  | Ignored<'retiredPeerGeneration' | 'stalePeerGeneration' | 'peerRetryLimit'>
  | { ignored: true; reason: 'peerCooldown'; retryAfterMs: number };
/** A candidate as the viewer's RTCIceCandidate gives it. */
export interface PeerIce {
  candidate: string;
  sdpMLineIndex: number;
  usernameFragment?: string;
}
export interface EncodingStatus {
  mainSourceFlow: string;
  atMs: number | null;
  frames: number;
  keyframes: number;
  keyframeRequestAttempts: number;
  encoderFactory: string;
  activeEncoders: number;
  encoderElements: string[];
  activeRemoteTiers: { tier: Tier; frames: number; name: string }[];
}
export interface SupportPrepare extends InputKey {
  maxWidth: number;
  maxHeight: number;
  maxBitrate: number;
}
export interface SupportPrepared {
  key: string;
  width: number;
  height: number;
  audio: boolean;
}

/** Every command: its argument shape and its result on success. */
export interface Commands {
  stop: { args: NoArgs; result: { stopping: true } };

  'scene.status': { args: NoArgs; result: SceneStatus };
  'scene.update': { args: SceneUpdate; result: SceneUpdated | Ignored<'staleSceneRevision'> };
  'scene.sources': { args: NoArgs; result: [SceneSource, SceneSource] };
  'composition.commit': { args: Assignment; result: CompositionCommitted };
  'composition.status': { args: NoArgs; result: CompositionStatus };
  'output.configure': { args: OutputConfigure; result: OutputConfigured };

  'snapshot.capture': { args: SnapshotCapture; result: SnapshotAccepted };
  'snapshot.status': { args: SnapshotId; result: SnapshotStatus };
  'snapshot.release': { args: SnapshotId; result: SnapshotReleased };

  'overlay.status': { args: NoArgs; result: { renderedRevision: number } };
  'overlay.measure': { args: { config: OverlayConfig; data: JsonObject }; result: OverlayMeasurement };
  'overlay.config.set': { args: OverlayConfig; result: OverlayState };
  'overlay.data.set': { args: { data: JsonObject }; result: OverlayState };
  'overlay.state.get': { args: NoArgs; result: OverlayState };
  'overlay.logo.load': {
    args: { key: string; path: string };
    result: { loaded: true; key: string; width: number; height: number };
  };
  'overlay.frame.set': { args: OverlayFrame; result: { applied: true; revision: number | null } };

  'input.open': { args: InputOpen; result: { opened: true } & InputKey };
  'input.description': {
    args: InputKey & { type: 'offer' | 'answer'; sdp: string };
    result: { accepted: true };
  };
  'input.ice': {
    args: InputKey & { index: number; candidate: string };
    result: { accepted: true };
  };
  'input.offer': { args: InputKey; result: { accepted: true } };
  'input.close': { args: InputKey; result: { closed: true } };
  'input.status': { args: { includeRecovery?: boolean }; result: InputStatus[] };
  'input.diagnostics': { args: NoArgs; result: InputDiagnostics };

  'peer.create': { args: PeerCreate; result: PeerCreated };
  'peer.close': { args: PeerKey; result: { closed: true } | StalePeer };
  'peer.tier': { args: PeerKey & { tier: Tier }; result: { accepted: true } | StalePeer };
  'peer.keyframe': { args: PeerKey; result: { requested: true } | StalePeer };
  'peer.encodingStatus': { args: PeerKey; result: EncodingStatus | StalePeer };
  'peer.localDescription': {
    args: PeerKey;
    result: { gatheringComplete: boolean; sdp: string | null } | StalePeer;
  };
  'peer.answer': {
    args: PeerKey & { sdp: string };
    result: { accepted: true } | Ignored<'noPendingOffer'> | StalePeer;
  };
  'peer.ice': { args: PeerKey & { ice: PeerIce }; result: { accepted: true } | StalePeer };
  'peer.send': {
    args: PeerKey & { label: string; payload: JsonObject };
    result: { sent: true } | { sent: false; reason: 'channelNotOpen' } | StalePeer;
  };

  'support.prepare': { args: SupportPrepare; result: SupportPrepared };
  'support.release': { args: { key: string }; result: { released: true } };
}
export type CommandName = keyof Commands;
export type CommandArgs<N extends CommandName> = Commands[N]['args'];
export type CommandResult<N extends CommandName> = Commands[N]['result'];

// ---- events ------------------------------------------------------------------------------

/** Data of a per-peer event: the peer's identity and the event's detail. */
export interface PeerEvent<Detail> extends PeerKey {
  detail: Detail;
}

export interface DeliverySnapshot {
  receivedBitrate: number;
  offeredBitrate: number;
  lossFraction: number;
  samples: number;
}
export interface PacingReport {
  attached: boolean;
  estimatedBitrate: number;
  queuedBytes: number;
  peakQueuedBytes: number;
  queueLimitBytes: number;
  feedbackEvents: number;
  delivery: DeliverySnapshot | null;
  /** A lower tier exists: a queue overflow moves the peer down instead of removing it. */
  mayStepDown: boolean;
  /** Bytes the pacing probe dropped without failing the peer (excess, settling, retransmissions). */
  overflowDroppedBytes: number;
  /** Bytes dropped from the estimator's queue at a move down forced by an overflow. */
  queueDroppedBytes: number;
}
export interface PeerState {
  connectionState: 'new' | 'connecting' | 'connected' | 'disconnected' | 'failed' | 'closed';
  iceConnectionState:
    | 'new'
    | 'checking'
    | 'connected'
    | 'completed'
    | 'failed'
    | 'disconnected'
    | 'closed';
  lanes: Record<
    string,
    { state: 'connecting' | 'open' | 'closing' | 'closed'; ordered: boolean; bufferedAmount: number; retries: number }
  >;
  dtls: {
    client: boolean;
    elementState: 'null' | 'ready' | 'paused' | 'playing';
    stateLocked: boolean;
    connectionState: string | null;
  } | null;
  transportPackets: {
    nice: number;
    dtlsBin: number;
    dtlsDecrypt: number;
    dtlsEncrypt: number;
    niceSent: number;
  };
  width: number | null;
  height: number | null;
  tier: Tier | null;
  preparingTier: Tier | null;
  upgradeTrial: { target: Tier; fallback: Tier; elapsedMs: number | null } | null;
  nextUpgradeDelayMs: number;
  vbvBufferKbits: number | null;
  vbvBufferBits: number | null;
  maximumEncodedFrameBytes: number;
  encoderMaximumFrameBits: number | null;
  encodedBitrate: number | null;
  targetBitrate: number;
  encoderImplementation: string | null;
  encodedFramesSubmitted: number;
  /** Frames skipped while the peer's queue was full (it restarts at the next keyframe). */
  framesSkipped: number;
  /** Data-channel messages from this viewer dropped over its budget (rate or queue share). */
  dataDropped: number;
  queueBuffers: number;
  pacing: PacingReport | null;
  rtx: {
    requests: number;
    packets: number;
    maxQueuePackets: number;
    maxQueueTimeMs: number;
    maxPendingBytes: number;
    pendingBytes: number;
    peakPendingBytes: number;
    pendingQueueOverflowed: boolean;
  } | null;
  encoderKeyframes: number;
  keyframeRequestAttempts: number;
  negotiatedLevel: number;
  encodedLevel: number | null;
}
/** The periodic statistics of one peer; each key only when the engine had the figure. */
export interface PeerStats {
  bytesSent?: number;
  packetsSent?: number;
  framesSent?: number;
  currentRoundTripTime?: number;
  jitter?: number;
  packetsLost?: number;
  localCandidateAddress?: string;
  localCandidateLoopback?: boolean;
  localCandidatePort?: number;
  localCandidateType?: string;
  localCandidateProtocol?: string;
  remoteCandidateAddress?: string;
  remoteCandidateLoopback?: boolean;
  remoteCandidatePort?: number;
  remoteCandidateType?: string;
  remoteCandidateProtocol?: string;
}
export type PeerClosedReason =
  | 'requested'
  | 'replaced'
  | 'supportReleased'
  | 'supportSourceEnded'
  | 'supportSessionFailed'
  | 'publicationStopped'
  | 'transportClosed'
  | 'negotiationFailed'
  | 'peerPipelineError'
  | 'negotiationTimeout'
  | 'insufficientBandwidth'
  | 'rtxQueueLimit'
  | 'pacingQueueLimit'
  | 'peerQueueOrPrimaryChannelFailed'
  | 'primaryChannelFailed'
  | 'supportCodecLimitUnavailable'
  | 'negotiatedCodecUnavailable'
  | 'encodedSourceTimeout'
  | 'peerCompositionFailed'
  /** The viewer kept sending data-channel messages past its budget for 3 s. */
  | 'dataChannelFlood';
export interface PeerClosedDetail {
  reason: PeerClosedReason;
  /** With "peerCompositionFailed": why the peer could not be built. */
  message?: string;
  /** With "supportSessionFailed": the support session's error. */
  error?: string;
}
export type UpgradeTrialFinished =
  | {
      target: Tier;
      fallback: Tier;
      passed: boolean;
      elapsedMs: number;
      encodedBitrate: number | null;
      delivery: DeliverySnapshot | null;
    }
  | {
      target: Tier;
      fallback: Tier;
      passed: false;
      /** queueOverflow: the peer's queue overflowed during the trial and it moved down. */
      reason: 'prepareTimeout' | 'negotiatedCodecLimit' | 'queueOverflow';
    };

/** Every event: its name and its data. */
export interface Events {
  processReady: { protocolVersion: number };
  mediaReady: { codec: 'video/H264'; encoder: string };

  offer: PeerEvent<{ type: 'offer'; sdp: string }>;
  ice: PeerEvent<{ candidate: string; sdpMLineIndex: number; sdpMid: string | null }>;
  /** Carries no detail. */
  answerApplied: PeerKey;
  peerState: PeerEvent<PeerState>;
  peerStats: PeerEvent<PeerStats>;
  peerClosed: PeerEvent<PeerClosedDetail>;
  peerError: PeerEvent<
    { stage: string } | { stage: 'h264LevelUnsupported'; negotiatedLevel: number; requiredLevel: number }
  >;
  dataMessage: PeerEvent<{ label: string; payload: JsonObject }>;
  /** Carries no detail. */
  dataRejected: PeerKey;
  upgradeTrialStarted: PeerEvent<{ target: Tier; fallback: Tier }>;
  upgradeTrialFinished: PeerEvent<UpgradeTrialFinished>;
  tierChanged: PeerEvent<{ tier: Tier }>;
  tierRejected: PeerEvent<{ tier: Tier; reason: 'negotiatedCodecLimit' }>;

  'input.failed': InputKey & { reason: string };
  'input.description': InputKey & { type: 'offer' | 'answer'; sdp: string };
  'input.remoteDescriptionSet': InputKey;
  'input.ice': InputKey & { index: number; mid: string | null; candidate: string };
}
export type EventName = keyof Events;

// ---- the wire ----------------------------------------------------------------------------

export interface CommandEnvelope {
  id: number;
  command: string;
  args: Json;
}
export interface EventEnvelope {
  type: 'event';
  event: string;
  data: Json;
}
export interface SuccessEnvelope {
  type: 'response';
  id: number;
  success: true;
  result: Json;
}
export interface FailureEnvelope {
  type: 'response';
  id: number;
  success: false;
  error: string;
}
export type Incoming = EventEnvelope | SuccessEnvelope | FailureEnvelope;

/** The engine's limits that a parent must respect. */
export const limits = {
  /** Commands the engine's queue holds; a parent never has more in flight. */
  commandQueue: 64,
  /** Bytes of one command line, newline included. */
  commandLineBytes: 262144,
  /** Live plus pending peers. */
  peers: 8,
} as const;

/** Reads one line of the engine's standard output; an error text when it is not protocol. */
export function parseLine(line: string): Incoming | { invalid: string } {
  let value: unknown;
  try {
    value = JSON.parse(line);
  } catch (error) {
    return { invalid: `not JSON: ${(error as Error).message}` };
  }
  if (typeof value !== 'object' || value === null || Array.isArray(value)) {
    return { invalid: 'not a JSON object' };
  }
  const message = value as Record<string, unknown>;
  if (message.type === 'event') {
    if (typeof message.event !== 'string') return { invalid: 'event without a name' };
    if (!('data' in message)) return { invalid: 'event without data' };
    return message as unknown as EventEnvelope;
  }
  if (message.type === 'response') {
    if (!Number.isSafeInteger(message.id) || (message.id as number) < 0) {
      return { invalid: 'response without a valid id' };
    }
    if (message.success === true && 'result' in message) return message as unknown as SuccessEnvelope;
    if (message.success === false && typeof message.error === 'string') {
      return message as unknown as FailureEnvelope;
    }
    return { invalid: 'response is neither a success with a result nor a failure with an error' };
  }
  return { invalid: 'neither an event nor a response' };
}

// ---- key lists checked against the running engine ----------------------------------------

type MissingKeys<T, K extends readonly PropertyKey[]> = Exclude<keyof T, K[number]>;
// Accepts the list only when it names every key of T (and nothing else).
function keysOf<T>() {
  return <const K extends readonly (keyof T)[]>(
    keys: [MissingKeys<T, K>] extends [never] ? K : { missing: MissingKeys<T, K> },
  ): readonly string[] => keys as unknown as readonly string[];
}
type Success<T> = Exclude<T, Ignored<string> | { ignored: true }>;

/** Key sets of results and event data, by name; optional keys are listed too. */
export const shapes = {
  'scene.status': keysOf<SceneStatus>()([
    'revision', 'renderedRevision', 'width', 'height', 'swapSources', 'framesRendered',
    'coalescedMainFrames', 'mediaPath', 'framesEncoded', 'encodedFrameAgeMs',
    'encoderImplementation', 'encoderAdapterId', 'encoderAdapterLuid', 'softwareReason',
    'device', 'outputFps', 'outputFrameAgeMs', 'renderedWidth', 'renderedHeight',
  ]),
  'scene.update': keysOf<SceneUpdated>()(['accepted', 'revision']),
  'scene.sources[]': keysOf<SceneSource>()(['frames', 'hasFrame', 'width', 'height']),
  'composition.commit': keysOf<CompositionCommitted>()(['applied', 'renderRevision', 'sources']),
  'composition.status': keysOf<CompositionStatus>()([
    'assignment', 'width', 'height', 'renderRevision', 'renderedRevision', 'sources',
  ]),
  'output.configure': keysOf<OutputConfigured>()(['width', 'height', 'renderRevision', 'updated']),
  'snapshot.capture': keysOf<SnapshotAccepted>()(['accepted', 'captureId']),
  'snapshot.status(ready)': keysOf<Extract<SnapshotStatus, { ready: true }>>()([
    'captureId', 'ready', 'path', 'width', 'height', 'byteLength', 'mimeType', 'quality',
    'timestamp', 'sceneRevision',
  ]),
  'snapshot.release': keysOf<SnapshotReleased>()(['released', 'alreadyReleased']),
  'overlay.status': keysOf<CommandResult<'overlay.status'>>()(['renderedRevision']),
  'overlay.measure': keysOf<OverlayMeasurement>()(['width', 'height', 'items', 'obstacles']),
  'overlay.measure.items[]': keysOf<OverlayMeasuredItem>()(['key', 'text', 'lines', 'w', 'h', 'lineHeight']),
  'overlay.state.get': keysOf<OverlayState>()(['overlay', 'stage']),
  'overlay.frame.set': keysOf<CommandResult<'overlay.frame.set'>>()(['applied', 'revision']),
  'input.diagnostics': keysOf<InputDiagnostics>()([
    'activeInputs', 'cachedInputs', 'encoderElements', 'decoderElements',
  ]),
  'input.open': keysOf<CommandResult<'input.open'>>()(['opened', 'sourceId', 'generation']),
  'input.status[]': keysOf<InputStatus>()([
    'sourceId', 'generation', 'hasFrame', 'continuous', 'audioPackets', 'audioDropped',
    'audioDiscarded', 'audioCodec', 'frameWithinFreezeBudget', 'frames', 'frameAgeMs', 'sessionAgeMs', 'width',
    'height', 'failed', 'decoder', 'hardwareQualified', 'h264DecoderCompliance',
    'decoderAdapterId', 'decoderAdapterLuid', 'memory', 'recovery',
  ]),
  'peer.encodingStatus': keysOf<Success<CommandResult<'peer.encodingStatus'>>>()([
    'mainSourceFlow', 'atMs', 'frames', 'keyframes', 'keyframeRequestAttempts',
    'encoderFactory', 'activeEncoders', 'encoderElements', 'activeRemoteTiers',
  ]),
  'support.prepare': keysOf<SupportPrepared>()(['key', 'width', 'height', 'audio']),
  processReady: keysOf<Events['processReady']>()(['protocolVersion']),
  mediaReady: keysOf<Events['mediaReady']>()(['codec', 'encoder']),
  'peerState.detail': keysOf<PeerState>()([
    'connectionState', 'iceConnectionState', 'lanes', 'dtls', 'transportPackets', 'width',
    'height', 'tier', 'preparingTier', 'upgradeTrial', 'nextUpgradeDelayMs', 'vbvBufferKbits',
    'vbvBufferBits', 'maximumEncodedFrameBytes', 'encoderMaximumFrameBits', 'encodedBitrate',
    'targetBitrate', 'encoderImplementation', 'encodedFramesSubmitted', 'framesSkipped',
    'dataDropped', 'queueBuffers',
    'pacing', 'rtx', 'encoderKeyframes', 'keyframeRequestAttempts', 'negotiatedLevel',
    'encodedLevel',
  ]),
  'peerState.pacing': keysOf<PacingReport>()([
    'attached', 'estimatedBitrate', 'queuedBytes', 'peakQueuedBytes', 'queueLimitBytes',
    'feedbackEvents', 'delivery', 'mayStepDown', 'overflowDroppedBytes', 'queueDroppedBytes',
  ]),
  'peerStats.detail': keysOf<PeerStats>()([
    'bytesSent', 'packetsSent', 'framesSent', 'currentRoundTripTime', 'jitter', 'packetsLost',
    'localCandidateAddress', 'localCandidateLoopback', 'localCandidatePort',
    'localCandidateType', 'localCandidateProtocol', 'remoteCandidateAddress',
    'remoteCandidateLoopback', 'remoteCandidatePort', 'remoteCandidateType',
    'remoteCandidateProtocol',
  ]),
  'offer.detail': keysOf<Events['offer']['detail']>()(['type', 'sdp']),
  'ice.detail': keysOf<Events['ice']['detail']>()(['candidate', 'sdpMLineIndex', 'sdpMid']),
  answerApplied: keysOf<Events['answerApplied']>()(['clientId', 'generation']),
  peerClosed: keysOf<Events['peerClosed']>()(['clientId', 'generation', 'detail']),
} as const;

/** Names of every command and event, for hosts that validate names at run time. */
export const commandNames: readonly CommandName[] = [
  'stop', 'scene.status', 'scene.update', 'scene.sources', 'composition.commit',
  'composition.status', 'output.configure', 'snapshot.capture', 'snapshot.status',
  'snapshot.release', 'overlay.status', 'overlay.measure', 'overlay.config.set',
  'overlay.data.set', 'overlay.state.get', 'overlay.logo.load', 'overlay.frame.set',
  'input.open', 'input.description', 'input.ice', 'input.offer', 'input.close', 'input.status',
  'input.diagnostics', 'peer.create', 'peer.close', 'peer.tier', 'peer.keyframe',
  'peer.encodingStatus', 'peer.localDescription', 'peer.answer', 'peer.ice', 'peer.send',
  'support.prepare', 'support.release',
] satisfies readonly CommandName[];
