/*
 * Test-only, preloaded into Wine: gives pseudo-terminals the modem lines that they lack, so that
 * a COM port mapped to a pty can wait for line events. Wine ends every line-event wait on a
 * device whose modem status it cannot read; a pty answers the modem ioctls with ENOTTY. Here a
 * pty answers them instead: CTS, DSR and carrier always on, DTR and RTS as last set, no line
 * counters. Every other request, and every other device, goes to the system unchanged.
 *
 * It also keeps Wine away from the machine's own serial ports: Wine maps COM1 and up to
 * /dev/ttyS0 and up, and a window that lists the ports probes each one, but on the machines that
 * run the tests /dev/ttyS0 is the console. Opening one fails here as if it were not there.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <pthread.h>
#include <stdarg.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

enum { kTrackedDescriptors = 4096 };

static int (*system_ioctl)(int, unsigned long, ...);
static pthread_once_t resolved = PTHREAD_ONCE_INIT;
static pthread_mutex_t lines_lock = PTHREAD_MUTEX_INITIALIZER;
/* DTR and RTS per descriptor; both are raised until a request lowers them. */
static int lowered[kTrackedDescriptors];

static void resolve(void) { system_ioctl = (int (*)(int, unsigned long, ...))dlsym(RTLD_NEXT, "ioctl"); }

static int is_pseudo_terminal(int fd) {
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISCHR(status.st_mode)) return 0;
  const unsigned int device_major = major(status.st_rdev);
  /* Unix98 slaves (136-143), masters (128-135) and the multiplexer /dev/ptmx (5, 2). */
  return (device_major >= 128 && device_major <= 143) || (device_major == 5 && minor(status.st_rdev) == 2);
}

static int answer(int fd, unsigned long request, void* argument) {
  int* bits = argument;
  const int slot = fd >= 0 && fd < kTrackedDescriptors;
  pthread_mutex_lock(&lines_lock);
  const int raised = (TIOCM_DTR | TIOCM_RTS) & ~(slot ? lowered[fd] : 0);
  switch (request) {
    case TIOCMGET: *bits = raised | TIOCM_CTS | TIOCM_DSR | TIOCM_CAR; break;
    case TIOCMSET:
      if (slot) lowered[fd] = (TIOCM_DTR | TIOCM_RTS) & ~*bits;
      break;
    case TIOCMBIS:
      if (slot) lowered[fd] &= ~*bits;
      break;
    case TIOCMBIC:
      if (slot) lowered[fd] |= *bits & (TIOCM_DTR | TIOCM_RTS);
      break;
    case TIOCGICOUNT: memset(argument, 0, sizeof(struct serial_icounter_struct)); break;
    default: break;
  }
  pthread_mutex_unlock(&lines_lock);
  return 0;
}

int ioctl(int fd, unsigned long request, ...) {
  va_list arguments;
  va_start(arguments, request);
  void* argument = va_arg(arguments, void*);
  va_end(arguments);
  pthread_once(&resolved, resolve);

  const int result = system_ioctl(fd, request, argument);
  if (result == 0 || argument == NULL) return result;
  const int error = errno;
  const int modem_request = request == TIOCMGET || request == TIOCMSET || request == TIOCMBIS || request == TIOCMBIC ||
                            request == TIOCGICOUNT;
  if ((error == ENOTTY || error == EINVAL) && modem_request && is_pseudo_terminal(fd)) {
    return answer(fd, request, argument);
  }
  errno = error;
  return result;
}

static int is_machine_port(const char* path) { return path != NULL && strncmp(path, "/dev/ttyS", 9) == 0; }

/* The mode is there only when a file may be created. */
static mode_t mode_of(int flags, va_list arguments) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? (mode_t)va_arg(arguments, int) : 0;
}

#define KEEP_OUT(name, ...)                                               \
  if (is_machine_port(path)) {                                            \
    errno = ENOENT;                                                       \
    return -1;                                                            \
  }                                                                       \
  int (*system_call)() = (int (*)())dlsym(RTLD_NEXT, name);               \
  return system_call(__VA_ARGS__);

int open(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = mode_of(flags, arguments);
  va_end(arguments);
  KEEP_OUT("open", path, flags, mode)
}

int open64(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = mode_of(flags, arguments);
  va_end(arguments);
  KEEP_OUT("open64", path, flags, mode)
}

int openat(int folder, const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = mode_of(flags, arguments);
  va_end(arguments);
  KEEP_OUT("openat", folder, path, flags, mode)
}

int openat64(int folder, const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = mode_of(flags, arguments);
  va_end(arguments);
  KEEP_OUT("openat64", folder, path, flags, mode)
}
