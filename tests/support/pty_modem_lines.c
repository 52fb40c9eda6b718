/*
 * Test-only, preloaded into Wine: gives pseudo-terminals the modem lines that they lack, so that
 * a COM port mapped to a pty can wait for line events. Wine ends every line-event wait on a
 * device whose modem status it cannot read; a pty answers the modem ioctls with ENOTTY. Here a
 * pty answers them instead: CTS, DSR and carrier always on, DTR and RTS as last set, no line
 * counters. Every other request, and every other device, goes to the system unchanged.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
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
