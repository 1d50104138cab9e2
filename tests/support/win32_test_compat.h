// POSIX calls the test programs and fuzz replays use, for the Windows build
// only (force-included by cmake/windows.cmake). Each does what its POSIX
// namesake does, with the C run-time's equivalents.
#pragma once
#if defined(_WIN32)

// localtime_r, gmtime_r, asctime_r and ctime_r from the MinGW headers.
#ifndef _POSIX_THREAD_SAFE_FUNCTIONS
#define _POSIX_THREAD_SAFE_FUNCTIONS 200112L
#endif

#include <direct.h>
#include <errno.h>
#include <process.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

// Returns 0, or -1 when the variable cannot be set.
static inline int setenv(const char* name, const char* value, int overwrite) {
  if (name == NULL || value == NULL || name[0] == '\0' || strchr(name, '=') != NULL) return -1;
  if (!overwrite && getenv(name) != NULL) return 0;
  return _putenv_s(name, value) == 0 ? 0 : -1;
}

static inline int unsetenv(const char* name) {
  if (name == NULL || name[0] == '\0' || strchr(name, '=') != NULL) return -1;
  return _putenv_s(name, "") == 0 ? 0 : -1;
}

// Replaces the trailing XXXXXX of tmpl and creates that directory; returns
// tmpl, or NULL when no name could be created.
static inline char* mkdtemp(char* tmpl) {
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  size_t length = tmpl == NULL ? 0 : strlen(tmpl);
  if (length < 6 || strcmp(tmpl + length - 6, "XXXXXX") != 0) return NULL;
  unsigned long long seed = ((unsigned long long)time(NULL) << 20) ^
                            ((unsigned long long)_getpid() << 40) ^ (unsigned long long)clock() ^
                            (unsigned long long)(uintptr_t)tmpl;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    unsigned long long bits = seed >> 16;
    for (size_t i = length - 6; i < length; ++i) {
      tmpl[i] = kDigits[bits % 36];
      bits /= 36;
    }
    if (_mkdir(tmpl) == 0) return tmpl;
    if (errno != EEXIST) return NULL;
  }
  return NULL;
}

#endif
