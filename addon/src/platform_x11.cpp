// The platform interface over Xlib, XTest and MIT-SHM: keystrokes become the key codes of
// physical keys, Unicode keystrokes borrow a spare key code, absolute moves map onto the X
// screen, and captures read the root window into B, G, R, A rows.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <vector>

#include "layout_table.hpp"
#include "platform.hpp"

namespace handrel::platform {
namespace {

// Wheel amounts are repeat counts of button clicks here; a bound keeps a huge amount from
// stalling the server and the caller.
constexpr uint32_t kMaxWheelClicks = 1024;

// X reports protocol errors asynchronously; this records them instead of ending the process.
int g_last_error = 0;
int record_error(Display*, XErrorEvent* event) {
  g_last_error = event->error_code;
  return 0;
}

// A broken connection (the server went away) must not end the host process as Xlib would:
// it is noted here, and the connection is dropped and opened again on the next call.
bool g_connection_lost = false;
int note_lost_connection(Display*) {
  g_connection_lost = true;
  return 0;
}
void keep_running(Display*, void*) {
  g_connection_lost = true;
}

// Xlib's error handlers are process-wide and the host may have its own (a toolkit on X):
// ours are installed only for the span of one of our calls and the host's put back after it.
class HandlerScope {
 public:
  HandlerScope()
      : error_(XSetErrorHandler(record_error)),
        io_error_(XSetIOErrorHandler(note_lost_connection)) {}
  ~HandlerScope() {
    XSetErrorHandler(error_);
    XSetIOErrorHandler(io_error_);
  }
  HandlerScope(const HandlerScope&) = delete;
  HandlerScope& operator=(const HandlerScope&) = delete;

 private:
  XErrorHandler error_;
  XIOErrorHandler io_error_;
};

// A key code without symbols, lent to a character's keysym.
struct SpareKey {
  KeyCode keycode;
  KeySym bound = NoSymbol;
  uint64_t last_use = 0;
};

// A shared-memory segment for captures, kept between calls and grown as needed.
struct SharedSegment {
  XShmSegmentInfo info{};
  size_t size = 0;
  bool attached = false;
};

class Connection {
 public:
  ~Connection() {
    HandlerScope scope;
    close();
  }

  Display* display() {
    if (g_connection_lost) abandon();
    if (display_ == nullptr && !failed_) open(requested_);
    return display_;
  }

  std::string name() const {
    if (display_ != nullptr) return DisplayString(display_);
    if (!requested_.empty()) return requested_;
    const char* name = XDisplayName(nullptr);
    return name != nullptr ? name : "";
  }

  std::expected<void, std::string> switch_to(const std::string& name) {
    Display* next = XOpenDisplay(name.c_str());
    if (next == nullptr) return std::unexpected("Cannot open X display \"" + name + "\".");
    close();
    requested_ = name;
    adopt(next);
    return {};
  }

  void close() {
    if (g_connection_lost) abandon();
    if (display_ == nullptr) return;
    for (SpareKey& spare : spares_) unbind(spare);
    XSync(display_, False);
    detach_segment();
    XCloseDisplay(display_);
    display_ = nullptr;
    spares_.clear();
    failed_ = false;
  }

  // Which connection this is: a number no earlier connection had, 0 while there is none.
  // Opens nothing.
  uint64_t generation() const { return display_ != nullptr ? generation_ : 0; }
  bool has_xtest() const { return xtest_; }
  bool has_shm() const { return shm_; }
  void disable_shm() { shm_ = false; }
  SharedSegment& segment() { return segment_; }
  void detach_segment();
  KeyCode key_for_symbol(KeySym symbol);
  KeyCode bound_key(KeySym symbol) const;

 private:
  void open(const std::string& name) {
    Display* display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
    if (display == nullptr) {
      failed_ = true;  // tried once; set_display_name tries again
      return;
    }
    adopt(display);
  }

  void adopt(Display* display) {
    XSetIOErrorExitHandler(display, keep_running, nullptr);
    display_ = display;
    generation_ = ++g_generations;
    int event_base, error_base, major, minor;
    xtest_ = XTestQueryExtension(display, &event_base, &error_base, &major, &minor);
    shm_ = XShmQueryExtension(display);
    find_spare_keys();
  }

  void find_spare_keys() {
    int min_keycode = 0, max_keycode = 0, per_keycode = 0;
    XDisplayKeycodes(display_, &min_keycode, &max_keycode);
    KeySym* symbols = XGetKeyboardMapping(display_, static_cast<KeyCode>(min_keycode),
                                          max_keycode - min_keycode + 1, &per_keycode);
    if (symbols == nullptr) return;
    for (int keycode = min_keycode; keycode <= max_keycode; ++keycode) {
      const KeySym* row = symbols + (keycode - min_keycode) * per_keycode;
      if (std::all_of(row, row + per_keycode, [](KeySym s) { return s == NoSymbol; })) {
        spares_.push_back({static_cast<KeyCode>(keycode)});
      }
    }
    XFree(symbols);
  }

  // Forgets a connection whose server is gone. Its Display is left allocated: Xlib cannot
  // close a connection after an I/O error without touching the dead socket again.
  void abandon() {
    g_connection_lost = false;
    if (segment_.info.shmaddr != nullptr) shmdt(segment_.info.shmaddr);
    segment_ = SharedSegment{};
    spares_.clear();
    display_ = nullptr;
    failed_ = false;
  }

  void unbind(SpareKey& spare) {
    if (spare.bound == NoSymbol) return;
    KeySym none[2] = {NoSymbol, NoSymbol};
    XChangeKeyboardMapping(display_, spare.keycode, 2, none, 1);
    spare.bound = NoSymbol;
  }

  static inline uint64_t g_generations = 0;
  Display* display_ = nullptr;
  uint64_t generation_ = 0;
  std::string requested_;
  bool failed_ = false;
  bool xtest_ = false;
  bool shm_ = false;
  std::vector<SpareKey> spares_;
  uint64_t uses_ = 0;
  SharedSegment segment_;
};

void Connection::detach_segment() {
  if (segment_.attached) {
    XShmDetach(display_, &segment_.info);
    XSync(display_, False);
  }
  if (segment_.info.shmaddr != nullptr) shmdt(segment_.info.shmaddr);
  segment_ = SharedSegment{};
}

// A keysym bound to a spare key code keeps its binding until the code is needed for another
// keysym (least recently used first) or the connection closes: a client reads the new mapping
// only when it handles the key event, and restoring it sooner would let it read the old one.
KeyCode Connection::key_for_symbol(KeySym symbol) {
  if (spares_.empty()) return 0;
  ++uses_;
  for (SpareKey& spare : spares_) {
    if (spare.bound == symbol) {
      spare.last_use = uses_;
      return spare.keycode;
    }
  }
  SpareKey& oldest = *std::min_element(
      spares_.begin(), spares_.end(),
      [](const SpareKey& a, const SpareKey& b) { return a.last_use < b.last_use; });
  KeySym symbols[2] = {symbol, symbol};
  XChangeKeyboardMapping(display_, oldest.keycode, 2, symbols, 1);
  oldest.bound = symbol;
  oldest.last_use = uses_;
  return oldest.keycode;
}

KeyCode Connection::bound_key(KeySym symbol) const {
  for (const SpareKey& spare : spares_) {
    if (spare.bound == symbol) return spare.keycode;
  }
  return 0;
}

Connection& connection() {
  static Connection instance;
  return instance;
}

KeySym keysym_for(uint32_t character) {
  switch (character) {
    case '\r':
    case '\n':
      return XK_Return;
    case '\t':
      return XK_Tab;
    case '\b':
      return XK_BackSpace;
    case 0x1B:
      return XK_Escape;
    case 0x7F:
      return XK_Delete;
    default:
      break;
  }
  if ((character >= 0x20 && character < 0x7F) || (character >= 0xA0 && character <= 0xFF)) {
    return character;
  }
  return 0x01000000 | character;
}

// Unicode keystrokes of one injection call; a high surrogate waits for its low half.
class UnicodeTyper {
 public:
  explicit UnicodeTyper(Connection& connection) : connection_(connection) {}

  bool key(uint16_t unit, bool down) {
    if (unit >= 0xD800 && unit < 0xDC00) {
      (down ? high_down_ : high_up_) = unit;
      return true;
    }
    uint32_t character = unit;
    uint16_t& high = down ? high_down_ : high_up_;
    if (unit >= 0xDC00 && unit < 0xE000 && high != 0) {
      character = 0x10000 + ((static_cast<uint32_t>(high) - 0xD800) << 10) + (unit - 0xDC00);
      high = 0;
    }
    const KeySym symbol = keysym_for(character);
    const KeyCode keycode =
        down ? connection_.key_for_symbol(symbol) : connection_.bound_key(symbol);
    if (keycode == 0) return false;
    return XTestFakeKeyEvent(connection_.display(), keycode, down, CurrentTime) != 0;
  }

 private:
  Connection& connection_;
  uint16_t high_down_ = 0;
  uint16_t high_up_ = 0;
};

bool keyboard(Display* display, UnicodeTyper& typer, const KeyboardEvent& event) {
  const bool down = (event.flags & kKeyUp) == 0;
  if (event.flags & kKeyUnicode) return typer.key(event.scan, down);
  const uint32_t scan =
      (event.flags & kKeyScanCode) ? (event.scan & 0x7Fu) : layout::us_scan_code(event.virtual_key);
  const uint32_t keycode = layout::evdev_keycode(scan, (event.flags & kKeyExtended) != 0);
  if (keycode == 0) return false;
  return XTestFakeKeyEvent(display, keycode, down, CurrentTime) != 0;
}

int64_t floor_div(int64_t a, int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

bool wheel(Display* display, int32_t amount, unsigned up_button, unsigned down_button) {
  const unsigned button = amount > 0 ? up_button : down_button;
  const uint32_t clicks = std::min<uint32_t>(
      static_cast<uint32_t>(amount < 0 ? -static_cast<int64_t>(amount) : amount), kMaxWheelClicks);
  bool sent = true;
  for (uint32_t i = 0; i < clicks; ++i) {
    sent = XTestFakeButtonEvent(display, button, True, CurrentTime) && sent;
    sent = XTestFakeButtonEvent(display, button, False, CurrentTime) && sent;
  }
  return sent;
}

bool mouse(Display* display, const MouseEvent& event) {
  bool sent = true;
  if (event.flags & kMouseMove) {
    if (event.flags & kMouseAbsolute) {
      // Normalised 0..65535 over the whole X screen, the virtual desktop here.
      const int screen = DefaultScreen(display);
      const int64_t x = floor_div(int64_t{event.dx} * DisplayWidth(display, screen), 65536);
      const int64_t y = floor_div(int64_t{event.dy} * DisplayHeight(display, screen), 65536);
      sent = XTestFakeMotionEvent(display, screen, static_cast<int>(x), static_cast<int>(y),
                                  CurrentTime) != 0;
    } else {
      sent = XTestFakeRelativeMotionEvent(display, event.dx, event.dy, CurrentTime) != 0;
    }
  }
  const struct {
    uint32_t flag;
    unsigned button;
    bool down;
  } buttons[] = {{kMouseLeftDown, 1, true},   {kMouseLeftUp, 1, false},
                 {kMouseRightDown, 3, true},  {kMouseRightUp, 3, false},
                 {kMouseMiddleDown, 2, true}, {kMouseMiddleUp, 2, false}};
  for (const auto& b : buttons) {
    if (event.flags & b.flag) {
      sent = XTestFakeButtonEvent(display, b.button, b.down, CurrentTime) && sent;
    }
  }
  if (event.flags & kMouseWheel) sent = wheel(display, event.data, 4, 5) && sent;
  if (event.flags & kMouseHorizontalWheel) sent = wheel(display, event.data, 7, 6) && sent;
  return sent;
}

}  // namespace

uint32_t send_input(std::span<const InputEvent> events) {
  HandlerScope scope;
  Connection& link = connection();
  Display* display = link.display();
  if (display == nullptr || !link.has_xtest()) return 0;
  UnicodeTyper typer(link);
  uint32_t inserted = 0;
  for (const InputEvent& event : events) {
    const bool sent = std::visit(
        [&](const auto& record) {
          if constexpr (std::is_same_v<std::decay_t<decltype(record)>, KeyboardEvent>) {
            return keyboard(display, typer, record);
          } else {
            return mouse(display, record);
          }
        },
        event);
    if (sent) ++inserted;
  }
  // Processed by the server before returning, so that later queries see the effect.
  XSync(display, False);
  return inserted;
}

std::optional<Point> cursor_position() {
  HandlerScope scope;
  Display* display = connection().display();
  if (display == nullptr) return std::nullopt;
  Window root, child;
  int root_x, root_y, window_x, window_y;
  unsigned mask;
  if (!XQueryPointer(display, DefaultRootWindow(display), &root, &child, &root_x, &root_y,
                     &window_x, &window_y, &mask)) {
    return std::nullopt;
  }
  return Point{root_x, root_y};
}

int32_t metric(Metric which) {
  HandlerScope scope;
  Display* display = connection().display();
  if (display == nullptr) return 0;
  const int screen = DefaultScreen(display);
  switch (which) {
    case Metric::kScreenWidth:
    case Metric::kVirtualWidth:
      return DisplayWidth(display, screen);
    case Metric::kScreenHeight:
    case Metric::kVirtualHeight:
      return DisplayHeight(display, screen);
    case Metric::kVirtualLeft:
    case Metric::kVirtualTop:
      return 0;
  }
  return 0;
}

uint32_t scan_code_for(uint32_t virtual_key) {
  return layout::us_scan_code(virtual_key);
}

int16_t layout_key_for(char character) {
  return layout::us_key_for(character);
}

namespace {

// Copies an image's pixels into B, G, R, A rows; 32-bit little-endian 8-8-8 images as they are.
void copy_pixels(XImage* image, uint8_t* out, size_t out_stride) {
  const bool direct = image->bits_per_pixel == 32 && image->byte_order == LSBFirst &&
                      image->red_mask == 0xFF0000 && image->green_mask == 0xFF00 &&
                      image->blue_mask == 0xFF;
  const size_t row_bytes = static_cast<size_t>(image->width) * 4;
  if (direct && static_cast<size_t>(image->bytes_per_line) == row_bytes &&
      out_stride == row_bytes) {
    std::memcpy(out, image->data, row_bytes * image->height);
    return;
  }
  const auto shift_of = [](unsigned long mask) {
    int shift = 0;
    while (mask != 0 && (mask & 1) == 0) {
      mask >>= 1;
      ++shift;
    }
    return shift;
  };
  const auto channel = [&](unsigned long pixel, unsigned long mask) -> uint8_t {
    if (mask == 0) return 0;
    const unsigned long value = (pixel & mask) >> shift_of(mask);
    const unsigned long top = mask >> shift_of(mask);
    return static_cast<uint8_t>(value * 255 / top);
  };
  for (int row = 0; row < image->height; ++row) {
    uint8_t* target = out + row * out_stride;
    if (direct) {
      std::memcpy(target, image->data + row * image->bytes_per_line, row_bytes);
      continue;
    }
    for (int column = 0; column < image->width; ++column) {
      const unsigned long pixel = XGetPixel(image, column, row);
      target[column * 4 + 0] = channel(pixel, image->blue_mask);
      target[column * 4 + 1] = channel(pixel, image->green_mask);
      target[column * 4 + 2] = channel(pixel, image->red_mask);
      target[column * 4 + 3] = 0;
    }
  }
}

bool ensure_segment(Connection& link, Display* display, size_t size) {
  SharedSegment& segment = link.segment();
  if (segment.attached && segment.size >= size) return true;
  link.detach_segment();
  SharedSegment& fresh = link.segment();
  fresh.info.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (fresh.info.shmid < 0) return false;
  fresh.info.shmaddr = static_cast<char*>(shmat(fresh.info.shmid, nullptr, 0));
  // Marked for removal at once: it goes away when both sides have detached.
  shmctl(fresh.info.shmid, IPC_RMID, nullptr);
  if (fresh.info.shmaddr == reinterpret_cast<char*>(-1)) {
    fresh.info.shmaddr = nullptr;
    return false;
  }
  fresh.info.readOnly = False;
  g_last_error = 0;
  XShmAttach(display, &fresh.info);
  XSync(display, False);
  if (g_last_error != 0) {
    link.detach_segment();
    return false;
  }
  fresh.attached = true;
  fresh.size = size;
  return true;
}

bool shared_capture(Connection& link, Display* display, int x, int y, int w, int h, uint8_t* out,
                    size_t out_stride) {
  const int screen = DefaultScreen(display);
  if (!ensure_segment(link, display, static_cast<size_t>(w) * h * 4)) return false;
  XImage* image =
      XShmCreateImage(display, DefaultVisual(display, screen), DefaultDepth(display, screen),
                      ZPixmap, nullptr, &link.segment().info, w, h);
  if (image == nullptr) return false;
  bool read = false;
  if (static_cast<size_t>(image->bytes_per_line) * h <= link.segment().size) {
    image->data = link.segment().info.shmaddr;
    g_last_error = 0;
    read = XShmGetImage(display, DefaultRootWindow(display), image, x, y, AllPlanes) &&
           g_last_error == 0;
    if (read) copy_pixels(image, out, out_stride);
  }
  image->data = nullptr;
  XDestroyImage(image);
  return read;
}

bool plain_capture(Display* display, int x, int y, int w, int h, uint8_t* out, size_t out_stride) {
  g_last_error = 0;
  XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, w, h, AllPlanes, ZPixmap);
  if (image == nullptr) return false;
  copy_pixels(image, out, out_stride);
  XDestroyImage(image);
  return true;
}

// Capture memory that the X server writes into itself: shared-memory segments made by
// allocate_image, attached to a connection when a capture first reads into them there.
struct ImageSegment {
  XShmSegmentInfo info{};
  size_t size = 0;
  uint64_t attached_to = 0;  // the connection's generation, 0 when attached to none
};

// Images smaller than this are not worth a segment of their own.
constexpr size_t kMinSegmentImage = size_t{64} << 10;

std::mutex g_segments_lock;  // the memory pool may allocate and free from several threads
std::map<const void*, ImageSegment> g_segments;

ImageSegment* find_segment(const void* address) {
  const std::lock_guard lock(g_segments_lock);
  const auto found = g_segments.find(address);
  return found != g_segments.end() ? &found->second : nullptr;
}

// Reads the w x h pixels at (x, y), all on the screen, straight into the segment, when the
// server's pixels already are the B, G, R, A rows of a capture.
bool direct_capture(Connection& link, Display* display, ImageSegment& segment, int x, int y, int w,
                    int h) {
  if (segment.attached_to != link.generation()) {
    g_last_error = 0;
    XShmAttach(display, &segment.info);
    XSync(display, False);
    if (g_last_error != 0) return false;
    segment.attached_to = link.generation();
  }
  const int screen = DefaultScreen(display);
  XImage* image =
      XShmCreateImage(display, DefaultVisual(display, screen), DefaultDepth(display, screen),
                      ZPixmap, segment.info.shmaddr, &segment.info, w, h);
  if (image == nullptr) return false;
  const bool direct = image->bits_per_pixel == 32 && image->byte_order == LSBFirst &&
                      image->red_mask == 0xFF0000 && image->green_mask == 0xFF00 &&
                      image->blue_mask == 0xFF && image->bytes_per_line == w * 4 &&
                      static_cast<size_t>(image->bytes_per_line) * h <= segment.size;
  g_last_error = 0;
  const bool read = direct &&
                    XShmGetImage(display, DefaultRootWindow(display), image, x, y, AllPlanes) &&
                    g_last_error == 0;
  image->data = nullptr;
  XDestroyImage(image);
  return read;
}

}  // namespace

void* allocate_image(size_t size) {
  if (size >= kMinSegmentImage) {
    const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id >= 0) {
      void* address = shmat(id, nullptr, 0);
      // Removed once every side has detached; the server may still attach until then.
      shmctl(id, IPC_RMID, nullptr);
      if (address != reinterpret_cast<void*>(-1)) {
        ImageSegment segment;
        segment.info.shmid = id;
        segment.info.shmaddr = static_cast<char*>(address);
        segment.info.readOnly = False;
        segment.size = size;
        const std::lock_guard lock(g_segments_lock);
        g_segments.emplace(address, segment);
        return address;
      }
    }
  }
  return std::malloc(size);
}

void free_image(void* block, size_t) {
  ImageSegment segment;
  {
    const std::lock_guard lock(g_segments_lock);
    const auto found = g_segments.find(block);
    if (found == g_segments.end()) {
      std::free(block);
      return;
    }
    segment = found->second;
    g_segments.erase(found);
  }
  // A connection closed since has taken its attachments with it.
  Connection& link = connection();
  if (segment.attached_to != 0 && segment.attached_to == link.generation()) {
    HandlerScope scope;
    if (Display* display = link.display(); display != nullptr) {
      XShmDetach(display, &segment.info);
      XSync(display, False);
    }
  }
  shmdt(block);
}

std::expected<void, std::string> capture(int32_t x, int32_t y, int32_t w, int32_t h, uint8_t* out) {
  HandlerScope scope;
  Connection& link = connection();
  Display* display = link.display();
  if (display == nullptr) return std::unexpected("no X display");
  const int screen = DefaultScreen(display);
  // Only the part on the screen is read; the rest stays zero, as a copy from off the screen.
  const int64_t left = std::max<int64_t>(x, 0);
  const int64_t top = std::max<int64_t>(y, 0);
  const int64_t right = std::min<int64_t>(int64_t{x} + w, DisplayWidth(display, screen));
  const int64_t bottom = std::min<int64_t>(int64_t{y} + h, DisplayHeight(display, screen));
  const size_t stride = static_cast<size_t>(w) * 4;
  const bool whole = left == x && top == y && right == int64_t{x} + w && bottom == int64_t{y} + h;
  if (!whole) std::memset(out, 0, stride * h);
  if (right <= left || bottom <= top) return {};
  if (whole && link.has_shm()) {
    if (ImageSegment* segment = find_segment(out);
        segment != nullptr && direct_capture(link, display, *segment, x, y, w, h)) {
      return {};
    }
  }
  uint8_t* target = out + (top - y) * stride + (left - x) * 4;
  const int cw = static_cast<int>(right - left);
  const int ch = static_cast<int>(bottom - top);
  if (link.has_shm()) {
    if (shared_capture(link, display, static_cast<int>(left), static_cast<int>(top), cw, ch, target,
                       stride)) {
      return {};
    }
    link.disable_shm();
  }
  if (plain_capture(display, static_cast<int>(left), static_cast<int>(top), cw, ch, target,
                    stride)) {
    return {};
  }
  return std::unexpected("the X server refused to read the screen");
}

void sleep_ms(uint32_t milliseconds) {
  if (milliseconds == 0) return;
  timespec pause{static_cast<time_t>(milliseconds / 1000),
                 static_cast<long>(milliseconds % 1000) * 1000000L};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

std::string display_name() {
  return connection().name();
}

std::expected<void, std::string> set_display_name(const std::string& name) {
  HandlerScope scope;
  return connection().switch_to(name);
}

void release() {
  HandlerScope scope;
  connection().close();
}

}  // namespace handrel::platform
