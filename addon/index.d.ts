// Types of the handrel addon's functions.

/** A mouse button name. */
export type MouseButton = 'left' | 'middle' | 'right';

/** A key state or mouse button state. */
export type ToggleState = 'down' | 'up';

/** A modifier flag name. */
export type KeyFlag =
  | 'command'
  | 'alt'
  | 'right_alt'
  | 'altgr'
  | 'control'
  | 'left_control'
  | 'right_control'
  | 'shift'
  | 'right_shift'
  | 'none';

/** A named key of the key table, or any single character. */
export type KeyName =
  | 'backspace' | 'delete' | 'enter' | 'tab' | 'escape'
  | 'up' | 'down' | 'right' | 'left' | 'home' | 'end' | 'pageup' | 'pagedown'
  | 'f1' | 'f2' | 'f3' | 'f4' | 'f5' | 'f6' | 'f7' | 'f8' | 'f9' | 'f10' | 'f11' | 'f12'
  | 'f13' | 'f14' | 'f15' | 'f16' | 'f17' | 'f18' | 'f19' | 'f20' | 'f21' | 'f22' | 'f23' | 'f24'
  | 'capslock' | 'command' | 'alt' | 'right_alt' | 'control' | 'left_control' | 'right_control'
  | 'shift' | 'right_shift' | 'space' | 'printscreen' | 'insert' | 'menu'
  | 'audio_mute' | 'audio_vol_down' | 'audio_vol_up' | 'audio_play' | 'audio_stop' | 'audio_pause'
  | 'audio_prev' | 'audio_next'
  | 'numpad_lock' | 'numpad_0' | 'numpad_1' | 'numpad_2' | 'numpad_3' | 'numpad_4' | 'numpad_5'
  | 'numpad_6' | 'numpad_7' | 'numpad_8' | 'numpad_9'
  | 'numpad_+' | 'numpad_-' | 'numpad_*' | 'numpad_/' | 'numpad_.'
  | (string & {});

/** A captured screen rectangle. Pixels are 4 bytes: blue, green, red and a fourth byte. */
export interface Bitmap {
  width: number;
  height: number;
  /** Bytes per row. */
  byteWidth: number;
  bitsPerPixel: number;
  bytesPerPixel: number;
  /** height × byteWidth bytes, rows top first. */
  image: Buffer;
}

/** The error thrown when the system refuses injected input. */
export interface InjectionError extends Error {
  code: 'HANDREL_SEND_INPUT_FAILED';
}

export function dragMouse(x: number, y: number, button?: MouseButton): 1;
export function updateScreenMetrics(): 1;
export function moveMouse(x: number, y: number): 1;
export function moveMouseSmooth(x: number, y: number, speed?: number): 1;
export function getMousePos(): { x: number; y: number };
export function mouseClick(button?: MouseButton, double?: boolean): 1;
export function mouseToggle(state?: ToggleState, button?: MouseButton): 1;
export function scrollMouse(vertical: number, horizontal: number): 1;
export function setMouseDelay(milliseconds: number): 1;
export function keyTap(key: KeyName, flags?: KeyFlag | KeyFlag[]): 1;
export function keyToggle(key: KeyName, state: ToggleState, flags?: KeyFlag | KeyFlag[]): 1;
export function unicodeTap(character: number): 1;
export function typeString(text: string): 1;
export function typeStringDelayed(text: string, charactersPerMinute: number): 1;
export function setKeyboardDelay(milliseconds: number): 1;
/** The colour of a screen pixel as six lowercase hex digits, "rrggbb". */
export function getPixelColor(x: number, y: number): string;
export function getScreenSize(): { width: number; height: number };
export function captureScreen(): Bitmap;
export function captureScreen(x: number, y: number, width: number, height: number): Bitmap;
/** The colour of a bitmap pixel as six lowercase hex digits, "rrggbb". */
export function getColor(bitmap: Bitmap, x: number, y: number): string;
/** The X display in use (Linux; throws elsewhere). */
export function getXDisplayName(): string;
/** Uses another X display from now on (Linux; throws elsewhere). */
export function setXDisplayName(name: string): 1;
