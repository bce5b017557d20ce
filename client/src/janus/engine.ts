// The part of the engine client that the Janus bridge uses: commands and per-peer events.
// Any object with this shape works (the package's Engine has it).

export interface PeerEventData {
  clientId: string;
  generation: number;
  detail?: any;
}

// Loosely typed on purpose: the package's Engine types command and event names precisely,
// and a precise signature here would not accept it.
export interface EngineLike {
  command(name: any, args?: any): Promise<any>;
  on(event: any, listener: (...args: any[]) => void): unknown;
  off(event: any, listener: (...args: any[]) => void): unknown;
}

/** The data of a per-peer event, whether a listener receives it bare or inside its envelope. */
export function peerData(payload: any): PeerEventData | null {
  const data = payload && typeof payload === 'object' && 'event' in payload && 'data' in payload ? payload.data : payload;
  if (!data || typeof data.clientId !== 'string' || typeof data.generation !== 'number') return null;
  return data as PeerEventData;
}
