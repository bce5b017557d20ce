// The operator's controls of the watch page, run one at a time against the engine: swap the
// main and picture-in-picture sources, set the overlay text, take a snapshot.
import * as fs from 'node:fs/promises';
import type { Engine } from '../engine';
import { CommandError } from '../errors';
import type { OverlayConfig, OverlayLayoutItem } from '../protocol';
import type { SceneLayout } from './server';

const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));
const kNotRendered = /has not rendered/;
/** Controls waiting or running at once, from every page together; more are refused at once. */
export const kMaxPendingControls = 16;

export interface Snapshot {
  dataUrl: string;
  width: number;
  height: number;
  sceneRevision: number;
}

export class Controls {
  private queue: Promise<unknown> = Promise.resolve();
  private pending = 0;
  private captureId = 0;

  constructor(
    private readonly engine: Engine,
    private readonly layout: SceneLayout | null,
  ) {}

  get canSwap(): boolean {
    return true;
  }

  /** Exchanges the main and picture-in-picture sources. */
  swap(): Promise<{ swapped: true; revision: number }> {
    return this.serial(() => this.untilRendered(() => (this.layout ? this.swapScene(this.layout) : this.swapComposition())));
  }

  /** Shows text in the overlay's top-left corner, with the clock at the top centre (clear of
   * the demo scene's picture-in-picture in the top-right corner). */
  overlayText(text: string): Promise<{ revision: number | null }> {
    return this.serial(async () => {
      const config: OverlayConfig = {
        overlayEnabled: true,
        fields: [],
        overlayOneText: text.slice(0, 512),
        overlayColor: '#ffffff',
        overlayFontSize: 36,
      };
      const measured = await this.engine.command('overlay.measure', { config, data: {} });
      const items: OverlayLayoutItem[] = measured.items.map((item) => ({
        key: item.key,
        x: item.key === '$clock' ? Math.max(0, 0.5 - item.w / 2) : 0.02,
        y: 0.03,
        w: Math.min(item.w, 0.96),
        h: Math.min(item.h, 0.9),
        lines: item.lines,
      }));
      const applied = await this.engine.command('overlay.frame.set', { config, data: {}, layout: { items } });
      return { revision: applied.revision };
    });
  }

  /** Captures the next drawn frame as a JPEG, reads it and releases it. */
  snapshot(): Promise<Snapshot> {
    return this.serial(async () => {
      const captureId = ++this.captureId;
      await this.engine.command('snapshot.capture', { captureId, quality: 85 });
      for (let attempt = 0; attempt < 200; attempt += 1) {
        const status = await this.engine.command('snapshot.status', { captureId });
        if ('failed' in status) throw new Error(`snapshot failed: ${status.reason}`);
        if (status.ready) {
          const bytes = await fs.readFile(status.path);
          await this.engine.command('snapshot.release', { captureId });
          return {
            dataUrl: `data:image/jpeg;base64,${bytes.toString('base64')}`,
            width: status.width,
            height: status.height,
            sceneRevision: status.sceneRevision,
          };
        }
        await sleep(100);
      }
      throw new Error('the snapshot was not written within 20 s');
    });
  }

  private async swapScene(layout: SceneLayout): Promise<{ swapped: true; revision: number }> {
    const status = await this.engine.command('scene.status');
    const revision = status.revision + 1;
    const result = await this.engine.command('scene.update', {
      ...layout,
      width: status.width,
      height: status.height,
      revision,
      swap_sources: !status.swapSources,
    });
    if ('ignored' in result) throw new Error(`swap ignored: ${result.reason}`);
    return { swapped: true, revision };
  }

  private async swapComposition(): Promise<{ swapped: true; revision: number }> {
    const { assignment } = await this.engine.command('composition.status');
    const [first, ...rest] = assignment.pip;
    if (!assignment.mainSourceId || !first) {
      throw new Error('nothing to swap: the composition has no main and picture-in-picture source');
    }
    const committed = await this.engine.command('composition.commit', {
      ...assignment,
      revision: assignment.revision + 1,
      mainSourceId: first.sourceId,
      pip: [{ sourceId: assignment.mainSourceId, position: first.position }, ...rest],
    });
    return { swapped: true, revision: committed.renderRevision };
  }

  // A change right after another waits (bounded) until the engine has drawn the earlier one.
  private async untilRendered<T>(change: () => Promise<T>): Promise<T> {
    for (let attempt = 0; ; attempt += 1) {
      try {
        return await change();
      } catch (error) {
        if (!(error instanceof CommandError) || !kNotRendered.test(error.engineMessage) || attempt >= 50) throw error;
        await sleep(100);
      }
    }
  }

  // One at a time, in order; a control that finds the queue full fails instead of waiting.
  private serial<T>(work: () => Promise<T>): Promise<T> {
    if (this.pending >= kMaxPendingControls) {
      return Promise.reject(new Error(`the engine is busy with ${kMaxPendingControls} earlier controls: try again`));
    }
    this.pending += 1;
    const next = this.queue.then(work, work).finally(() => (this.pending -= 1));
    this.queue = next.catch(() => {});
    return next;
  }
}
