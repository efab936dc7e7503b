// The error out-parameter of the model and its renderers.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nv2a/device/nv2a.h"

extern "C" {
// Only the addresses of these two pointers matter here: passing one as errp marks the error as
// fatal, and nothing below reads or fills their values.
NV2AError* error_fatal = nullptr;
NV2AError* error_abort = nullptr;
}

namespace {

char* format_text(const char* fmt, va_list ap) {
  char* text = nullptr;
  if (vasprintf(&text, fmt, ap) < 0) return nullptr;
  return text;
}

bool is_marker(NV2AError** errp) { return !errp || errp == &error_fatal || errp == &error_abort; }

}  // namespace

extern "C" void error_setg_internal(NV2AError** errp, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char* text = format_text(fmt, ap);
  va_end(ap);
  // Comes before the store below because a null errp cannot be written through. The raw format
  // string stands in when formatting failed.
  if (is_marker(errp)) {
    fprintf(stderr, "nv2a: fatal: %s\n", text ? text : fmt);
    fflush(stderr);
    exit(1);
  }
  *errp = static_cast<NV2AError*>(calloc(1, sizeof(NV2AError)));
  if (!*errp) {
    fprintf(stderr, "nv2a: fatal: out of memory reporting: %s\n", text ? text : fmt);
    exit(1);
  }
  (*errp)->msg = text ? text : strdup(fmt);
}

extern "C" void error_prepend(NV2AError** errp, const char* fmt, ...) {
  if (is_marker(errp) || !*errp) return;
  va_list ap;
  va_start(ap, fmt);
  char* prefix = format_text(fmt, ap);
  va_end(ap);
  if (!prefix) return;
  NV2AError* err = *errp;
  char* joined = nullptr;
  // The old message is read while joining, so it is freed only afterwards; if joining fails it
  // stays as it was. Prefix "load: " on "no file" gives "load: no file".
  if (asprintf(&joined, "%s%s", prefix, err->msg ? err->msg : "") >= 0) {
    free(err->msg);
    err->msg = joined;
  }
  free(prefix);
}

extern "C" void error_free(NV2AError* err) {
  if (!err) return;
  free(err->msg);
  free(err);
}
