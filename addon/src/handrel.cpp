// Module registration and the exported JavaScript functions: argument reading, checks in
// their fixed order, errors, delays and results. System calls go through platform.hpp.
#include <napi.h>

#include <atomic>
#include <cstring>
#include <string>

#include "bitmap.hpp"
#include "image_pool.hpp"
#include "keys.hpp"
#include "mouse.hpp"
#include "platform.hpp"

namespace handrel {
namespace {

constexpr const char* kBadCount = "Invalid number of arguments.";
constexpr const char* kBadFlag = "Invalid key flag specified.";
constexpr const char* kBadKeyState = "Invalid key state specified.";
constexpr const char* kBadKey = "Invalid key code specified.";
constexpr const char* kBadCharacter = "Invalid character typed.";
constexpr const char* kBadButton = "Invalid mouse button specified.";
constexpr const char* kBadButtonState = "Invalid mouse button state specified.";
constexpr const char* kOutsideScreen =
    "Requested coordinates are outside the main screen's dimensions.";
constexpr const char* kNoPointer = "The pointer position could not be read.";
// Milliseconds slept between the two clicks when mouseClick is asked for a double click.
constexpr uint32_t kDoubleClickPause = 200;

// Process-wide values shared by the calls of the one JavaScript thread.
struct State {
  // Milliseconds slept after each key press or release. A negative value is stored as given and
  // acts as zero when slept.
  int32_t keyboard_delay = 10;
  int32_t mouse_delay = 10;
  // The virtual screen that absolute moves are scaled to. move_to reads the metrics again whenever
  // its width or height is negative.
  VirtualScreen screen;
  Jitter jitter;
};

// A function-local static, built on the first call and shared by every exported function.
State& state() {
  static State instance;
  return instance;
}

// Throws the message as a JavaScript exception. Being noreturn lets callers use it as a guard with
// no else branch.
[[noreturn]] void fail(Napi::Env env, const std::string& message) {
  throw Napi::Error::New(env, message);
}

// The "code" property lets scripts tell a refused injection apart from bad arguments, which carry
// no code.
[[noreturn]] void injection_failed(Napi::Env env) {
  Napi::Error error = Napi::Error::New(env, "Native input injection failed");
  error.Set("code", Napi::String::New(env, "HANDREL_SEND_INPUT_FAILED"));
  throw error;
}

// Both bounds are inclusive. Callers pass SIZE_MAX when extra arguments are simply ignored.
void check_count(const Napi::CallbackInfo& info, size_t least, size_t most) {
  if (info.Length() < least || info.Length() > most) fail(info.Env(), kBadCount);
}

// Signed 32-bit with the runtime's number conversion (its own exception for non-numbers).
int32_t int_arg(const Napi::CallbackInfo& info, size_t index) {
  return info[index].As<Napi::Number>().Int32Value();
}

std::string string_arg(const Napi::CallbackInfo& info, size_t index) {
  // Coerces any value, so the number 5 becomes the string "5" and is not refused.
  return info[index].ToString().Utf8Value();
}

bool bool_arg(const Napi::CallbackInfo& info, size_t index) {
  return info[index].As<Napi::Boolean>().Value();
}

// Clamps negative delays to zero before the unsigned conversion; for example, -1 sleeps 0 ms
// rather than about 4.3 billion.
void sleep_delay(int32_t milliseconds) {
  platform::sleep_ms(milliseconds < 0 ? 0 : static_cast<uint32_t>(milliseconds));
}

// The result of every exported function that has nothing else to return.
Napi::Value one(Napi::Env env) {
  return Napi::Number::New(env, 1);
}

// True only when the platform reports the single event as inserted.
bool send(const platform::InputEvent& event) {
  return platform::send_input({&event, 1}) == 1;
}

// ---- keyboard ----

uint32_t flag_set(Napi::Env env, const Napi::Value& value) {
  // Both forms are accepted: an array whose flag bits are OR-ed, or one value coerced to a string.
  // For example, ["shift", "control"] gives kModShift | kModControl.
  uint32_t modifiers = 0;
  if (value.IsArray()) {
    const Napi::Array array = value.As<Napi::Array>();
    for (uint32_t i = 0; i < array.Length(); ++i) {
      const Napi::Value element = array.Get(i);
      // A single non-string element or unknown name rejects the whole set, before any event is
      // sent.
      if (!element.IsString()) fail(env, kBadFlag);
      const auto bits = flag_modifiers(element.As<Napi::String>().Utf8Value());
      if (!bits) fail(env, kBadFlag);
      modifiers |= *bits;
    }
    return modifiers;
  }
  const auto bits = flag_modifiers(value.ToString().Utf8Value());
  if (!bits) fail(env, kBadFlag);
  return *bits;
}

int32_t key_code(Napi::Env env, const std::string& name) {
  // A one-character name is resolved through the current keyboard layout. Every other name,
  // including the empty string, goes through the key table and fails with kBadKey when it is not
  // found there.
  if (name.size() == 1) return platform::layout_key_for(name[0]);
  const auto code = table_key_code(name);
  if (!code) fail(env, kBadKey);
  return *code;
}

// Presses the modifiers then the key, or releases the key then the modifiers; every event is
// its own injection call, all are made, and the toggle holds only if every one was inserted.
bool toggle_key(int32_t code, bool down, uint32_t modifiers) {
  // Starts true and is AND-ed with each send's result.
  bool inserted = true;
  const auto modifier_events = [&] {
    for (const Modifier modifier : kModifierOrder) {
      if ((modifiers & modifier) == 0) continue;
      const uint32_t scan = platform::scan_code_for(modifier_virtual_key(modifier));
      // send is the left operand, so short-circuiting never skips an event after an earlier
      // failure.
      inserted = send(modifier_event(modifier, scan, down)) && inserted;
    }
  };
  const auto key = [&] {
    // Only the low byte of the code is mapped to a scan code.
    const uint32_t scan = platform::scan_code_for(static_cast<uint32_t>(code) & 0xFF);
    inserted = send(key_event(code, scan, down)) && inserted;
  };
  // The modifiers are pressed before the key and released after it, so the key goes down and up
  // while they are held.
  if (down) {
    modifier_events();
    key();
  } else {
    key();
    modifier_events();
  }
  return inserted;
}

Napi::Value key_tap(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  check_count(info, 1, 2);
  // The flags are read before the key name, so a bad flag is reported even when the key is also
  // unknown.
  const uint32_t modifiers = info.Length() == 2 ? flag_set(env, info[1]) : 0;
  const int32_t code = key_code(env, string_arg(info, 0));
  // injection_failed throws, so a failed press leaves the release unsent.
  if (!toggle_key(code, true, modifiers)) injection_failed(env);
  // The keyboard delay is slept after the press and again after the release, so a tap with the
  // default 10 ms takes about 20 ms.
  sleep_delay(state().keyboard_delay);
  if (!toggle_key(code, false, modifiers)) injection_failed(env);
  sleep_delay(state().keyboard_delay);
  return one(env);
}

Napi::Value key_toggle(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  check_count(info, 2, 3);
  const uint32_t modifiers = info.Length() == 3 ? flag_set(env, info[2]) : 0;
  const std::string key_state = string_arg(info, 1);
  // The state is checked before the key name, so a bad state wins over an unknown key.
  if (key_state != "down" && key_state != "up") fail(env, kBadKeyState);
  const int32_t code = key_code(env, string_arg(info, 0));
  if (!toggle_key(code, key_state == "down", modifiers)) injection_failed(env);
  sleep_delay(state().keyboard_delay);
  return one(env);
}

// Returns how many events the platform inserted: 2 for a 16-bit character and 4 for a surrogate
// pair.
uint32_t send_character(uint32_t character) {
  if (character <= 0xFFFF) {
    const auto pair = unicode_events(static_cast<uint16_t>(character));
    const platform::InputEvent events[] = {pair[0], pair[1]};
    return platform::send_input(events);
  }
  // Beyond the 16-bit field: a UTF-16 surrogate pair, both halves pressed then released.
  const uint32_t offset = character - 0x10000;
  // For example, U+1F600 gives offset 0xF600, a high unit of 0xD800 + 0x3D = 0xD83D and a low unit
  // of 0xDC00 + 0x200 = 0xDE00.
  const auto high = unicode_events(static_cast<uint16_t>(0xD800 + (offset >> 10)));
  const auto low = unicode_events(static_cast<uint16_t>(0xDC00 + (offset & 0x3FF)));
  const platform::InputEvent events[] = {high[0], low[0], high[1], low[1]};
  return platform::send_input(events);
}

Napi::Value unicode_tap(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  const int32_t code = int_arg(info, 0);
  // Zero is the only refused value. Before sending, the code is cut to its low 16 bits, and fewer
  // than two inserted events is a failure.
  if (code == 0) fail(env, kBadCharacter);
  if (send_character(static_cast<uint32_t>(code) & 0xFFFF) < 2) injection_failed(env);
  return one(env);
}

void type_text(const std::string& text, uint32_t characters_per_minute) {
  // The pause is computed once for the whole text; a rate of zero means no pause between
  // characters.
  const uint32_t pause = typing_pause_ms(characters_per_minute);
  // Each decoded code point is sent as its own key down and up, followed by the pause.
  for (const uint32_t character : decode_text(text)) {
    send_character(character);
    if (pause > 0) platform::sleep_ms(pause);
  }
}

Napi::Value type_string(const Napi::CallbackInfo& info) {
  // Only the first argument is used; any others are ignored.
  check_count(info, 1, SIZE_MAX);
  type_text(string_arg(info, 0), 0);
  return one(info.Env());
}

Napi::Value type_string_delayed(const Napi::CallbackInfo& info) {
  check_count(info, 1, SIZE_MAX);
  const std::string text = string_arg(info, 0);
  // Read as a signed 32-bit number and reinterpreted as unsigned.
  const auto rate = static_cast<uint32_t>(int_arg(info, 1));
  type_text(text, rate);
  return one(info.Env());
}

Napi::Value set_keyboard_delay(const Napi::CallbackInfo& info) {
  check_count(info, 1, 1);
  // Takes effect from the next keyboard call on.
  state().keyboard_delay = int_arg(info, 0);
  return one(info.Env());
}

// ---- mouse ----

void refresh_screen() {
  // The braced values follow VirtualScreen's field order: width, height, left, top.
  state().screen = {platform::metric(platform::Metric::kVirtualWidth),
                    platform::metric(platform::Metric::kVirtualHeight),
                    platform::metric(platform::Metric::kVirtualLeft),
                    platform::metric(platform::Metric::kVirtualTop)};
}

bool move_to(int32_t x, int32_t y) {
  // The metrics are read lazily, on the first move or after setXDisplayName has reset them.
  if (state().screen.width < 0 || state().screen.height < 0) refresh_screen();
  const auto event = absolute_move(x, y, state().screen);
  // An empty result from absolute_move counts as a failure, the same as a refused send.
  return event && send(*event);
}

Button button_arg(const Napi::CallbackInfo& info, size_t index) {
  const auto button = parse_button(string_arg(info, index));
  if (!button) fail(info.Env(), kBadButton);
  return *button;
}

// Adapts the platform calls to the Pointer interface that smooth_walk drives. An unreadable cursor
// is reported as (-1, -1), and move returns no success or failure.
class SystemPointer final : public Pointer {
 public:
  platform::Point position() override {
    return platform::cursor_position().value_or(platform::Point{-1, -1});
  }
  platform::Point screen_size() override {
    return {platform::metric(platform::Metric::kScreenWidth),
            platform::metric(platform::Metric::kScreenHeight)};
  }
  void move(int32_t x, int32_t y) override { move_to(x, y); }
  void sleep(uint32_t milliseconds) override { platform::sleep_ms(milliseconds); }
};

Napi::Value update_screen_metrics(const Napi::CallbackInfo& info) {
  refresh_screen();
  return one(info.Env());
}

Napi::Value move_mouse(const Napi::CallbackInfo& info) {
  check_count(info, 2, 2);
  const int32_t x = int_arg(info, 0);
  const int32_t y = int_arg(info, 1);
  // Unlike drag and smooth moves, a failed move here is reported to the script.
  if (!move_to(x, y)) injection_failed(info.Env());
  sleep_delay(state().mouse_delay);
  return one(info.Env());
}

Napi::Value drag_mouse(const Napi::CallbackInfo& info) {
  check_count(info, 2, 3);
  const int32_t x = int_arg(info, 0);
  const int32_t y = int_arg(info, 1);
  // The button is read only so that a bad name fails with kBadButton; no button is pressed.
  if (info.Length() == 3) button_arg(info, 2);
  move_to(x, y);
  sleep_delay(state().mouse_delay);
  return one(info.Env());
}

Napi::Value move_mouse_smooth(const Napi::CallbackInfo& info) {
  check_count(info, 2, 3);
  const int32_t x = int_arg(info, 0);
  const int32_t y = int_arg(info, 1);
  // The speed defaults to 3 when omitted.
  const int32_t speed = info.Length() == 3 ? int_arg(info, 2) : 3;
  SystemPointer pointer;
  smooth_walk(pointer, state().jitter, x, y, speed);
  sleep_delay(state().mouse_delay);
  return one(info.Env());
}

Napi::Value get_mouse_pos(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  const auto position = platform::cursor_position();
  // Reports kNoPointer instead of returning (-1, -1) as SystemPointer does.
  if (!position) fail(env, kNoPointer);
  Napi::Object result = Napi::Object::New(env);
  result.Set("x", Napi::Number::New(env, position->x));
  result.Set("y", Napi::Number::New(env, position->y));
  return result;
}

void click(Button button) {
  // Press and release are separate injections with zero movement and data.
  send(platform::MouseEvent{0, 0, 0, button_flags(button, true)});
  send(platform::MouseEvent{0, 0, 0, button_flags(button, false)});
}

Napi::Value mouse_click(const Napi::CallbackInfo& info) {
  // No argument means the left button. A true second argument first clicks once and pauses
  // kDoubleClickPause, making a double click.
  const Button button = info.Length() >= 1 ? button_arg(info, 0) : Button::kLeft;
  if (info.Length() >= 3) fail(info.Env(), kBadCount);
  if (info.Length() == 2 && bool_arg(info, 1)) {
    click(button);
    platform::sleep_ms(kDoubleClickPause);
  }
  click(button);
  sleep_delay(state().mouse_delay);
  return one(info.Env());
}

Napi::Value mouse_toggle(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  // With no arguments, the left button is released.
  bool down = false;
  if (info.Length() >= 1) {
    const std::string button_state = string_arg(info, 0);
    if (button_state != "down" && button_state != "up") fail(env, kBadButtonState);
    down = button_state == "down";
  }
  if (info.Length() > 2) fail(env, kBadCount);
  const Button button = info.Length() == 2 ? button_arg(info, 1) : Button::kLeft;
  if (!send(platform::MouseEvent{0, 0, 0, button_flags(button, down)})) injection_failed(env);
  sleep_delay(state().mouse_delay);
  return one(env);
}

Napi::Value scroll_mouse(const Napi::CallbackInfo& info) {
  check_count(info, 2, 2);
  const int32_t vertical = int_arg(info, 0);
  const int32_t horizontal = int_arg(info, 1);
  // Negation wraps, as the 32-bit wheel field would.
  const auto turned = static_cast<int32_t>(0u - static_cast<uint32_t>(vertical));
  const platform::InputEvent events[] = {
      platform::MouseEvent{0, 0, turned, platform::kMouseWheel},
      platform::MouseEvent{0, 0, horizontal, platform::kMouseHorizontalWheel}};
  // Both wheel events go in one call; fewer than two inserted is a failure.
  if (platform::send_input(events) < 2) injection_failed(info.Env());
  sleep_delay(state().mouse_delay);
  return one(info.Env());
}

Napi::Value set_mouse_delay(const Napi::CallbackInfo& info) {
  check_count(info, 1, 1);
  state().mouse_delay = int_arg(info, 0);
  return one(info.Env());
}

// ---- screen ----

constexpr uint64_t kMaxCaptureBytes = 0x7FFFFFFF;

// Checks a capture rectangle; the image size in bytes.
size_t capture_size(Napi::Env env, int32_t width, int32_t height) {
  // Zero or negative sides are refused before the multiplication.
  if (width <= 0 || height <= 0) {
    fail(env, "Screen capture failed: the rectangle's width and height must be positive.");
  }
  // Four bytes per pixel, computed in 64 bits so that no int32 sides can overflow. For example,
  // 1920 x 1080 gives 8294400 bytes.
  const uint64_t size = 4ull * static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
  if (size > kMaxCaptureBytes) fail(env, "Screen capture failed: the rectangle is too large.");
  return static_cast<size_t>(size);
}

// Reads the rectangle into `image` (capture_size bytes) and describes it as a capture's bitmap.
void capture_into(Napi::Env env, int32_t x, int32_t y, int32_t width, int32_t height,
                  uint8_t* image, Bitmap& bitmap) {
  // The bitmap's fields are written only after a successful capture.
  const auto captured = platform::capture(x, y, width, height, image);
  if (!captured) fail(env, "Screen capture failed: " + captured.error());
  bitmap.width = static_cast<uint32_t>(width);
  bitmap.height = static_cast<uint32_t>(height);
  // Rows are packed with no padding: a width of 3 gives a byte_width of 12.
  bitmap.byte_width = 4 * bitmap.width;
  bitmap.bits_per_pixel = 32;
  bitmap.bytes_per_pixel = 4;
}

// The main screen's size, as opposed to the virtual screen that moves are scaled to.
platform::Point screen_size() {
  return {platform::metric(platform::Metric::kScreenWidth),
          platform::metric(platform::Metric::kScreenHeight)};
}

Napi::Value get_screen_size(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  const platform::Point size = screen_size();
  Napi::Object result = Napi::Object::New(env);
  result.Set("width", Napi::Number::New(env, size.x));
  result.Set("height", Napi::Number::New(env, size.y));
  return result;
}

Napi::Value get_pixel_color(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  check_count(info, 2, 2);
  const int32_t x = int_arg(info, 0);
  const int32_t y = int_arg(info, 1);
  const platform::Point size = screen_size();
  // Coordinates are checked against the main screen before one pixel is captured.
  if (x < 0 || y < 0 || x >= size.x || y >= size.y) fail(env, kOutsideScreen);
  Bitmap bitmap;
  // capture_size(1, 1) is 4 bytes; the pixel's blue, green and red come first.
  bitmap.image.reset(new uint8_t[capture_size(env, 1, 1)]);
  capture_into(env, x, y, 1, 1, bitmap.image.get(), bitmap);
  const uint8_t* pixel = bitmap.image.get();
  return Napi::String::New(env, colour_string(pixel[2], pixel[1], pixel[0]));
}

// Capture memory the pool may own, lent and idle: a dozen 1920 x 1080 screens, more than the
// runtime lets pile up uncollected before it collects (its external-memory trigger).
constexpr size_t kImagePoolBytes = size_t{96} << 20;

// Process-wide and never destroyed: finalizers may give blocks back while the process ends.
ImagePool& image_pool() {
  static ImagePool* pool =
      new ImagePool(kImagePoolBytes, platform::allocate_image, platform::free_image);
  return *pool;
}

// Whether the runtime accepts buffers over memory of the addon's own (runtimes with a memory
// sandbox, such as Electron's, refuse them).
std::atomic<bool> g_lend_buffers{true};

// The block's size travels through the finalizer hint as an integer set by capture_buffer.
void give_back_image(napi_env, void* data, void* size) {
  image_pool().give_back(static_cast<uint8_t*>(data), reinterpret_cast<size_t>(size));
}

Napi::Buffer<uint8_t> runtime_buffer(Napi::Env env, int32_t x, int32_t y, int32_t width,
                                     int32_t height, size_t length, Bitmap& bitmap) {
  // Runtime-owned memory that the capture writes into directly, with no later copy.
  Napi::Buffer<uint8_t> image = Napi::Buffer<uint8_t>::New(env, length);
  capture_into(env, x, y, width, height, image.Data(), bitmap);
  return image;
}

// Captures the rectangle into a buffer for the script. Preferably a pool block, which the
// runtime gives back once it has collected the buffer (at a turn of its event loop), so that
// captures write into pages already mapped, and on X the server writes the pixels into the
// block itself (platform::allocate_image). When the pool has nothing to lend (captures in one
// long synchronous run) or the runtime takes no such buffers, the runtime's own memory, which
// it frees straight away when it collects the buffer.
Napi::Buffer<uint8_t> capture_buffer(Napi::Env env, int32_t x, int32_t y, int32_t width,
                                     int32_t height, Bitmap& bitmap) {
  // A bad rectangle fails here, before any block is taken from the pool.
  const size_t length = capture_size(env, width, height);
  uint8_t* block =
      g_lend_buffers.load(std::memory_order_relaxed) ? image_pool().take(length) : nullptr;
  if (block == nullptr) return runtime_buffer(env, x, y, width, height, length, bitmap);
  napi_value value = nullptr;
  napi_status status = napi_generic_failure;
  // Any exception from the capture or buffer creation returns the block to the pool before
  // rethrowing, so lent_bytes stays accurate.
  try {
    capture_into(env, x, y, width, height, block, bitmap);
    status = napi_create_external_buffer(env, length, block, give_back_image,
                                         reinterpret_cast<void*>(length), &value);
  } catch (...) {
    image_pool().give_back(block, length);
    throw;
  }
  if (status == napi_ok) return Napi::Buffer<uint8_t>(env, value);
  // The runtime refuses external memory. Lending is turned off for good, the pixels are copied
  // into a runtime buffer, and every idle block is freed, since none can be lent again.
  if (status == napi_no_external_buffers_allowed) {
    g_lend_buffers.store(false, std::memory_order_relaxed);
    const auto image = Napi::Buffer<uint8_t>::Copy(env, block, length);
    image_pool().give_back(block, length);
    image_pool().clear();
    return image;
  }
  // On any other status the block goes back to the pool first; the status then becomes a
  // JavaScript error.
  image_pool().give_back(block, length);
  NAPI_THROW_IF_FAILED(env, status, Napi::Buffer<uint8_t>());
  return {};
}

Napi::Value capture_screen(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  // Any argument count other than four captures the whole main screen from the origin.
  int32_t x = 0, y = 0;
  platform::Point size{};
  if (info.Length() == 4) {
    x = int_arg(info, 0);
    y = int_arg(info, 1);
    size = {int_arg(info, 2), int_arg(info, 3)};
  } else {
    size = screen_size();
  }
  Bitmap bitmap;
  // capture_buffer fills the bitmap's fields, which the result object then reports.
  const Napi::Buffer<uint8_t> image = capture_buffer(env, x, y, size.x, size.y, bitmap);
  Napi::Object result = Napi::Object::New(env);
  result.Set("width", Napi::Number::New(env, bitmap.width));
  result.Set("height", Napi::Number::New(env, bitmap.height));
  result.Set("byteWidth", Napi::Number::New(env, bitmap.byte_width));
  result.Set("bitsPerPixel", Napi::Number::New(env, bitmap.bits_per_pixel));
  result.Set("bytesPerPixel", Napi::Number::New(env, bitmap.bytes_per_pixel));
  result.Set("image", image);
  return result;
}

uint32_t uint_property(const Napi::Object& object, const char* name) {
  // Each property is converted to an unsigned 32-bit number.
  return object.Get(name).As<Napi::Number>().Uint32Value();
}

Napi::Value get_color(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  const int32_t x = int_arg(info, 1);
  const int32_t y = int_arg(info, 2);
  const Napi::Object object = info[0].ToObject();
  const uint32_t width = uint_property(object, "width");
  const uint32_t height = uint_property(object, "height");
  const uint32_t byte_width = uint_property(object, "byteWidth");
  // Only the low 8 bits are kept, matching Bitmap's byte-sized fields.
  const auto bits_per_pixel = static_cast<uint8_t>(uint_property(object, "bitsPerPixel"));
  const auto bytes_per_pixel = static_cast<uint8_t>(uint_property(object, "bytesPerPixel"));
  // The span stays empty when "image" is not a Buffer, so copy_bitmap refuses any nonzero height ×
  // byteWidth.
  std::span<const uint8_t> image;
  const Napi::Value image_value = object.Get("image");
  if (image_value.IsBuffer()) {
    const auto buffer = image_value.As<Napi::Buffer<uint8_t>>();
    image = {buffer.Data(), buffer.Length()};
  }
  // The pixel is read from a copy that is bounds-checked against the declared size. Errors from
  // the copy and from the read are thrown with their own messages.
  const auto bitmap =
      copy_bitmap(image, width, height, byte_width, bits_per_pixel, bytes_per_pixel);
  if (!bitmap) fail(env, bitmap.error());
  const auto colour = pixel_colour(*bitmap, x, y);
  if (!colour) fail(env, colour.error());
  return Napi::String::New(env, *colour);
}

Napi::Value get_x_display_name(const Napi::CallbackInfo& info) {
  // kHasXDisplay is a compile-time constant, so this branch decides per platform.
  if (!platform::kHasXDisplay) fail(info.Env(), "getXDisplayName is only supported on Linux");
  return Napi::String::New(info.Env(), platform::display_name());
}

Napi::Value set_x_display_name(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  if (!platform::kHasXDisplay) fail(env, "setXDisplayName is only supported on Linux");
  check_count(info, 1, SIZE_MAX);
  const auto changed = platform::set_display_name(string_arg(info, 0));
  if (!changed) fail(env, changed.error());
  // Another display has its own size: read it again before the next move.
  state().screen = VirtualScreen{};
  return one(env);
}

Napi::Object init(Napi::Env env, Napi::Object exports) {
  using Callback = Napi::Value (*)(const Napi::CallbackInfo&);
  // The JavaScript names paired with their native functions.
  const std::pair<const char*, Callback> functions[] = {
      {"dragMouse", drag_mouse},
      {"updateScreenMetrics", update_screen_metrics},
      {"moveMouse", move_mouse},
      {"moveMouseSmooth", move_mouse_smooth},
      {"getMousePos", get_mouse_pos},
      {"mouseClick", mouse_click},
      {"mouseToggle", mouse_toggle},
      {"scrollMouse", scroll_mouse},
      {"setMouseDelay", set_mouse_delay},
      {"keyTap", key_tap},
      {"keyToggle", key_toggle},
      {"unicodeTap", unicode_tap},
      {"typeString", type_string},
      {"typeStringDelayed", type_string_delayed},
      {"setKeyboardDelay", set_keyboard_delay},
      {"getPixelColor", get_pixel_color},
      {"getScreenSize", get_screen_size},
      {"captureScreen", capture_screen},
      {"getColor", get_color},
      {"getXDisplayName", get_x_display_name},
      {"setXDisplayName", set_x_display_name},
  };
  for (const auto& [name, callback] : functions) {
    // Each function gets its own callback record, freed by a finalizer with the function.
    exports.Set(name, Napi::Function::New(env, callback, name));
  }
  // Runs when the environment is torn down: platform resources are released and idle pool blocks
  // are freed. Lent blocks come back later through their finalizers.
  napi_add_env_cleanup_hook(
      env,
      [](void*) {
        platform::release();
        image_pool().clear();
      },
      nullptr);
  return exports;
}

}  // namespace
}  // namespace handrel

// The entry point that the runtime looks up when it loads the addon.
extern "C" NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  return Napi::RegisterModule(env, exports, handrel::init);
}
