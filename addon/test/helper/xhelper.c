/* The tests' X client: a window over the whole screen that takes the keyboard focus, reports
 * every key, button and motion event it receives as one JSON line on standard output, and
 * obeys commands on standard input:
 *   fill RRGGBB X Y W H   paint a rectangle of the window (answers {"event":"filled"})
 *   ping N                receive everything sent so far (answers {"event":"pong","n":N})
 *   keysyms K             the server's key symbols of key code K, NoSymbol left out
 *                         (answers {"event":"keysyms","keycode":K,"keysyms":[names]})
 */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <locale.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static Display* display;
static Window window;
static GC gc;
static XIC input_context;

static void print_json_string(const char* text) {
  putchar('"');
  for (const unsigned char* c = (const unsigned char*)text; *c; ++c) {
    if (*c == '"' || *c == '\\') printf("\\%c", *c);
    else if (*c < 0x20) printf("\\u%04x", *c);
    else putchar(*c);
  }
  putchar('"');
}

static void report_key(XKeyEvent* event) {
  char text[64] = "";
  KeySym symbol = NoSymbol;
  int length = 0;
  if (event->type == KeyPress && input_context != NULL) {
    Status status;
    length = Xutf8LookupString(input_context, event, text, sizeof text - 1, &symbol, &status);
    if (status != XLookupChars && status != XLookupBoth) length = 0;
  } else {
    length = XLookupString(event, text, sizeof text - 1, &symbol, NULL);
  }
  text[length > 0 ? length : 0] = '\0';
  const KeySym base = XLookupKeysym(event, 0);
  const char* name = XKeysymToString(base);
  printf("{\"event\":\"key\",\"type\":\"%s\",\"keycode\":%u,\"keysym\":",
         event->type == KeyPress ? "press" : "release", event->keycode);
  print_json_string(name ? name : "");
  printf(",\"state\":%u,\"text\":", event->state);
  print_json_string(event->type == KeyPress ? text : "");
  printf("}\n");
}

static void handle(XEvent* event) {
  if (XFilterEvent(event, None)) return;
  switch (event->type) {
    case KeyPress:
    case KeyRelease:
      report_key(&event->xkey);
      break;
    case ButtonPress:
    case ButtonRelease:
      printf("{\"event\":\"button\",\"type\":\"%s\",\"button\":%u,\"x\":%d,\"y\":%d}\n",
             event->type == ButtonPress ? "press" : "release", event->xbutton.button,
             event->xbutton.x_root, event->xbutton.y_root);
      break;
    case MotionNotify:
      printf("{\"event\":\"motion\",\"x\":%d,\"y\":%d}\n", event->xmotion.x_root,
             event->xmotion.y_root);
      break;
    case MappingNotify:
      XRefreshKeyboardMapping(&event->xmapping);
      break;
    default:
      break;
  }
}

static void drain(void) {
  while (XPending(display)) {
    XEvent event;
    XNextEvent(display, &event);
    handle(&event);
  }
  fflush(stdout);
}

static void command(char* line) {
  unsigned colour;
  int x, y, w, h;
  long n;
  if (sscanf(line, "fill %x %d %d %d %d", &colour, &x, &y, &w, &h) == 5) {
    XSetForeground(display, gc, colour);
    XFillRectangle(display, window, gc, x, y, (unsigned)w, (unsigned)h);
    XSync(display, False);
    printf("{\"event\":\"filled\"}\n");
  } else if (sscanf(line, "ping %ld", &n) == 1) {
    XSync(display, False); /* every event sent before this is now queued here */
    drain();
    printf("{\"event\":\"pong\",\"n\":%ld}\n", n);
  } else if (sscanf(line, "keysyms %ld", &n) == 1 && n >= 8 && n <= 255) {
    int per_keycode = 0;
    KeySym* symbols = XGetKeyboardMapping(display, (KeyCode)n, 1, &per_keycode);
    printf("{\"event\":\"keysyms\",\"keycode\":%ld,\"keysyms\":[", n);
    int listed = 0;
    for (int i = 0; symbols != NULL && i < per_keycode; ++i) {
      if (symbols[i] == NoSymbol) continue;
      const char* name = XKeysymToString(symbols[i]);
      if (listed++ > 0) putchar(',');
      print_json_string(name ? name : "");
    }
    printf("]}\n");
    if (symbols != NULL) XFree(symbols);
  } else {
    printf("{\"event\":\"error\",\"line\":");
    print_json_string(line);
    printf("}\n");
  }
  fflush(stdout);
}

int main(void) {
  setlocale(LC_ALL, "C.UTF-8");
  XSetLocaleModifiers("@im=none");
  display = XOpenDisplay(NULL);
  if (display == NULL) {
    fprintf(stderr, "xhelper: cannot open display\n");
    return 1;
  }
  const int screen = DefaultScreen(display);
  XSetWindowAttributes attributes;
  attributes.override_redirect = True;
  attributes.background_pixel = BlackPixel(display, screen);
  attributes.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                          PointerMotionMask;
  window = XCreateWindow(display, RootWindow(display, screen), 0, 0,
                         DisplayWidth(display, screen), DisplayHeight(display, screen), 0,
                         CopyFromParent, InputOutput, CopyFromParent,
                         CWOverrideRedirect | CWBackPixel | CWEventMask, &attributes);
  gc = XCreateGC(display, window, 0, NULL);
  XIM input_method = XOpenIM(display, NULL, NULL, NULL);
  if (input_method != NULL) {
    input_context = XCreateIC(input_method, XNInputStyle, XIMPreeditNothing | XIMStatusNothing,
                              XNClientWindow, window, XNFocusWindow, window, NULL);
  }
  XMapRaised(display, window);
  XSync(display, False);
  XSetInputFocus(display, window, RevertToPointerRoot, CurrentTime);
  XSync(display, False);
  printf("{\"event\":\"ready\",\"ime\":%s}\n", input_context ? "true" : "false");
  fflush(stdout);

  char line[256];
  size_t used = 0;
  struct pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  for (;;) {
    drain();
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[0].revents & POLLIN) drain();
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      ssize_t got = read(STDIN_FILENO, line + used, sizeof line - 1 - used);
      if (got <= 0) break;
      used += (size_t)got;
      char* end;
      while ((end = memchr(line, '\n', used)) != NULL) {
        *end = '\0';
        command(line);
        used -= (size_t)(end + 1 - line);
        memmove(line, end + 1, used);
      }
      if (used == sizeof line - 1) used = 0;
    }
  }
  XCloseDisplay(display);
  return 0;
}
