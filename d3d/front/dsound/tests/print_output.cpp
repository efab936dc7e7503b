// Started by the launch hand-over in place of an arcade program: prints the
// audio output mode it inherited.
#include <cstdio>
#include <cstdlib>

int main() {
  const char* v = getenv("VXM_AUDIO_OUTPUT");
  printf("VXM_AUDIO_OUTPUT=%s\n", v ? v : "(unset)");
  return 0;
}
