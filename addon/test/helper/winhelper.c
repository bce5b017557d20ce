/* The tests' Win32 client (the counterpart of xhelper.c when the Windows module runs under
 * wine): a topmost window over the whole primary screen that takes the keyboard focus, and
 * low-level keyboard and mouse hooks that see every input event the system accepts, as the
 * system understood it. Each event is one JSON line on standard output:
 *   {"event":"key","type":"press"|"release","vk":N,"scan":N,"extended":B,"injected":B}
 *     from the keyboard hook (VK_PACKET with the UTF-16 unit as "scan" for Unicode input);
 *   {"event":"char","code":N}   a character the focused window received (WM_CHAR);
 *   {"event":"motion","x":X,"y":Y}   a pointer move, in screen pixels;
 *   {"event":"button","type":"press"|"release","button":"left"|"middle"|"right","x":X,"y":Y};
 *   {"event":"wheel","axis":"vertical"|"horizontal","amount":N,"x":X,"y":Y}   signed amount.
 * It obeys commands on standard input:
 *   fill RRGGBB X Y W H   paint a rectangle of the window (answers {"event":"filled"})
 *   ping N                handle every input queued so far (answers {"event":"pong","n":N})
 *   scan VK               the system's scan code of a virtual key on the current layout
 *                         (answers {"event":"scan","vk":VK,"scan":N})
 */
#define WIN32_LEAN_AND_MEAN
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#define WM_COMMAND_LINE (WM_APP + 1)

static HWND window;
static HDC backing; /* what the window shows, kept for WM_PAINT */
static HBITMAP backing_bitmap;
static DWORD main_thread;

static void emit(const char* line) {
  fputs(line, stdout);
  fputc('\n', stdout);
  fflush(stdout);
}

static LRESULT CALLBACK keyboard_hook(int code, WPARAM message, LPARAM data) {
  if (code == HC_ACTION) {
    const KBDLLHOOKSTRUCT* key = (const KBDLLHOOKSTRUCT*)data;
    const int up = message == WM_KEYUP || message == WM_SYSKEYUP;
    char line[200];
    snprintf(line, sizeof line,
             "{\"event\":\"key\",\"type\":\"%s\",\"vk\":%lu,\"scan\":%lu,\"extended\":%s,"
             "\"injected\":%s}",
             up ? "release" : "press", key->vkCode, key->scanCode,
             (key->flags & LLKHF_EXTENDED) ? "true" : "false",
             (key->flags & LLKHF_INJECTED) ? "true" : "false");
    emit(line);
  }
  return CallNextHookEx(NULL, code, message, data);
}

static LRESULT CALLBACK mouse_hook(int code, WPARAM message, LPARAM data) {
  if (code == HC_ACTION) {
    const MSLLHOOKSTRUCT* mouse = (const MSLLHOOKSTRUCT*)data;
    const char* type = NULL;
    const char* button = NULL;
    char line[200];
    switch (message) {
      case WM_LBUTTONDOWN:
        type = "press";
        button = "left";
        break;
      case WM_LBUTTONUP:
        type = "release";
        button = "left";
        break;
      case WM_MBUTTONDOWN:
        type = "press";
        button = "middle";
        break;
      case WM_MBUTTONUP:
        type = "release";
        button = "middle";
        break;
      case WM_RBUTTONDOWN:
        type = "press";
        button = "right";
        break;
      case WM_RBUTTONUP:
        type = "release";
        button = "right";
        break;
      default:
        break;
    }
    if (button != NULL) {
      snprintf(line, sizeof line,
               "{\"event\":\"button\",\"type\":\"%s\",\"button\":\"%s\",\"x\":%ld,\"y\":%ld}", type,
               button, mouse->pt.x, mouse->pt.y);
      emit(line);
    } else if (message == WM_MOUSEWHEEL || message == WM_MOUSEHWHEEL) {
      snprintf(line, sizeof line,
               "{\"event\":\"wheel\",\"axis\":\"%s\",\"amount\":%d,\"x\":%ld,\"y\":%ld}",
               message == WM_MOUSEWHEEL ? "vertical" : "horizontal",
               (int)(short)HIWORD(mouse->mouseData), mouse->pt.x, mouse->pt.y);
      emit(line);
    } else if (message == WM_MOUSEMOVE) {
      snprintf(line, sizeof line, "{\"event\":\"motion\",\"x\":%ld,\"y\":%ld}", mouse->pt.x,
               mouse->pt.y);
      emit(line);
    }
  }
  return CallNextHookEx(NULL, code, message, data);
}

static void fill(unsigned colour, int x, int y, int w, int h) {
  /* RRGGBB as written; GDI's COLORREF is 0x00BBGGRR. */
  HBRUSH brush = CreateSolidBrush(RGB((colour >> 16) & 0xFF, (colour >> 8) & 0xFF, colour & 0xFF));
  RECT rect = {x, y, x + w, y + h};
  FillRect(backing, &rect, brush);
  DeleteObject(brush);
  InvalidateRect(window, &rect, FALSE);
  UpdateWindow(window);
  GdiFlush();
}

/* Handles every message already queued (input, characters, paints) except further commands. */
static void drain(void) {
  MSG message;
  while (PeekMessageW(&message, NULL, 0, 0, PM_REMOVE)) {
    if (message.message == WM_COMMAND_LINE) {
      /* Not expected (commands wait for their answer); keep it for the main loop. */
      PostThreadMessageW(main_thread, message.message, message.wParam, message.lParam);
      break;
    }
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

static void command(char* line) {
  unsigned colour;
  int x, y, w, h;
  long n;
  char answer[300];
  if (sscanf(line, "fill %x %d %d %d %d", &colour, &x, &y, &w, &h) == 5) {
    fill(colour, x, y, w, h);
    drain();
    emit("{\"event\":\"filled\"}");
  } else if (sscanf(line, "ping %ld", &n) == 1) {
    /* Hooks ran before the injecting call returned; the window's own messages may still be
     * queued behind this command, which came as a posted message. */
    drain();
    snprintf(answer, sizeof answer, "{\"event\":\"pong\",\"n\":%ld}", n);
    emit(answer);
  } else if (sscanf(line, "scan %ld", &n) == 1) {
    snprintf(answer, sizeof answer, "{\"event\":\"scan\",\"vk\":%ld,\"scan\":%u}", n,
             MapVirtualKeyW((UINT)n, MAPVK_VK_TO_VSC));
    emit(answer);
  } else {
    snprintf(answer, sizeof answer, "{\"event\":\"error\",\"line\":\"%.200s\"}", line);
    emit(answer);
  }
}

/* Reads standard input line by line on its own thread and posts each line to the window's. */
static DWORD WINAPI read_commands(void* unused) {
  (void)unused;
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  char buffer[512];
  size_t used = 0;
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(input, buffer + used, (DWORD)(sizeof buffer - 1 - used), &got, NULL) ||
        got == 0) {
      break;
    }
    used += got;
    char* end;
    while ((end = memchr(buffer, '\n', used)) != NULL) {
      const size_t length = (size_t)(end - buffer);
      char* line = malloc(length + 1);
      memcpy(line, buffer, length);
      line[length] = '\0';
      if (length > 0 && line[length - 1] == '\r') line[length - 1] = '\0';
      PostThreadMessageW(main_thread, WM_COMMAND_LINE, 0, (LPARAM)line);
      used -= length + 1;
      memmove(buffer, end + 1, used);
    }
    if (used == sizeof buffer - 1) used = 0;
  }
  PostThreadMessageW(main_thread, WM_QUIT, 0, 0);
  return 0;
}

static LRESULT CALLBACK window_procedure(HWND hwnd, UINT message, WPARAM w, LPARAM l) {
  switch (message) {
    case WM_PAINT: {
      PAINTSTRUCT paint;
      HDC dc = BeginPaint(hwnd, &paint);
      const RECT* r = &paint.rcPaint;
      BitBlt(dc, r->left, r->top, r->right - r->left, r->bottom - r->top, backing, r->left, r->top,
             SRCCOPY);
      EndPaint(hwnd, &paint);
      return 0;
    }
    case WM_ERASEBKGND:
      return 1;
    case WM_CHAR: {
      char line[64];
      snprintf(line, sizeof line, "{\"event\":\"char\",\"code\":%u}", (unsigned)w);
      emit(line);
      return 0;
    }
    default:
      return DefWindowProcW(hwnd, message, w, l);
  }
}

int main(void) {
  main_thread = GetCurrentThreadId();
  HINSTANCE instance = GetModuleHandleW(NULL);
  const int width = GetSystemMetrics(SM_CXSCREEN), height = GetSystemMetrics(SM_CYSCREEN);

  HDC screen = GetDC(NULL);
  backing = CreateCompatibleDC(screen);
  backing_bitmap = CreateCompatibleBitmap(screen, width, height);
  ReleaseDC(NULL, screen);
  SelectObject(backing, backing_bitmap);
  RECT all = {0, 0, width, height};
  FillRect(backing, &all, (HBRUSH)GetStockObject(BLACK_BRUSH));

  WNDCLASSW type = {0};
  type.lpfnWndProc = window_procedure;
  type.hInstance = instance;
  type.hCursor = NULL;
  type.lpszClassName = L"handrel-test-helper";
  if (!RegisterClassW(&type)) return 1;
  window = CreateWindowExW(WS_EX_TOPMOST, type.lpszClassName, L"handrel test helper", WS_POPUP, 0,
                           0, width, height, NULL, NULL, instance, NULL);
  if (window == NULL) return 1;
  ShowWindow(window, SW_SHOW);
  SetForegroundWindow(window);
  SetFocus(window);
  UpdateWindow(window);

  if (!SetWindowsHookExW(WH_KEYBOARD_LL, keyboard_hook, instance, 0) ||
      !SetWindowsHookExW(WH_MOUSE_LL, mouse_hook, instance, 0)) {
    return 1;
  }
  /* A message queue exists now; the reader may post to it. */
  MSG message;
  PeekMessageW(&message, NULL, 0, 0, PM_NOREMOVE);
  if (!CreateThread(NULL, 0, read_commands, NULL, 0, NULL)) return 1;
  drain();
  char ready[100];
  snprintf(ready, sizeof ready, "{\"event\":\"ready\",\"foreground\":%s}",
           GetForegroundWindow() == window ? "true" : "false");
  emit(ready);

  while (GetMessageW(&message, NULL, 0, 0) > 0) {
    if (message.message == WM_COMMAND_LINE) {
      char* line = (char*)message.lParam;
      command(line);
      free(line);
      continue;
    }
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return 0;
}
