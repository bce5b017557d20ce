/* Baseline of the handrel capture benchmark: the bare MIT-SHM read of the whole screen into a
 * shared segment set up once, timed per call; then the same read followed by a copy of the
 * pixels into a freshly allocated buffer of the caller's own. Prints the two medians in
 * nanoseconds per call, then the CPU time (user and system) of this process per call of the
 * second kind. */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <time.h>

static long long now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static long long cpu_ns(void) {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return ((long long)usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000000LL +
         ((long long)usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1000LL;
}

static int compare(const void* a, const void* b) {
  const long long x = *(const long long*)a, y = *(const long long*)b;
  return (x > y) - (x < y);
}

int main(int argc, char** argv) {
  const int calls = argc > 1 ? atoi(argv[1]) : 50;
  Display* display = XOpenDisplay(NULL);
  if (display == NULL || !XShmQueryExtension(display)) {
    fprintf(stderr, "baseline: no display with MIT-SHM\n");
    return 1;
  }
  const int screen = DefaultScreen(display);
  const int width = DisplayWidth(display, screen), height = DisplayHeight(display, screen);
  XShmSegmentInfo info;
  XImage* image =
      XShmCreateImage(display, DefaultVisual(display, screen), DefaultDepth(display, screen),
                      ZPixmap, NULL, &info, width, height);
  info.shmid = shmget(IPC_PRIVATE, (size_t)image->bytes_per_line * height, IPC_CREAT | 0600);
  info.shmaddr = image->data = shmat(info.shmid, NULL, 0);
  info.readOnly = False;
  XShmAttach(display, &info);
  XSync(display, False);
  shmctl(info.shmid, IPC_RMID, NULL);

  long long* times = calloc((size_t)calls, sizeof *times);
  XShmGetImage(display, DefaultRootWindow(display), image, 0, 0, AllPlanes); /* warm-up */
  for (int i = 0; i < calls; ++i) {
    const long long start = now_ns();
    if (!XShmGetImage(display, DefaultRootWindow(display), image, 0, 0, AllPlanes)) return 1;
    times[i] = now_ns() - start;
  }
  qsort(times, (size_t)calls, sizeof *times, compare);
  const long long bare = times[calls / 2];
  const size_t size = (size_t)image->bytes_per_line * height;
  const long long cpu_start = cpu_ns();
  for (int i = 0; i < calls; ++i) {
    const long long start = now_ns();
    if (!XShmGetImage(display, DefaultRootWindow(display), image, 0, 0, AllPlanes)) return 1;
    unsigned char* copy = malloc(size);
    memcpy(copy, image->data, size);
    times[i] = now_ns() - start;
    if (copy[size - 1] == 1 && copy[0] == 2) puts("");
    free(copy);
  }
  const long long cpu = (cpu_ns() - cpu_start) / calls;
  qsort(times, (size_t)calls, sizeof *times, compare);
  printf("%lld %lld %lld\n", bare, times[calls / 2], cpu);
  XShmDetach(display, &info);
  XCloseDisplay(display);
  return 0;
}
