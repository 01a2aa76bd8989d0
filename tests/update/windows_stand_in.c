/* A small Windows program in place of a Windows build of the agent: a real
   PE x86-64 executable that carries the two build stamps a build carries,
   and prints its version as a build does. */
#include <stdio.h>

static const char version_stamp[] = "corvane-agent build version=" STAND_IN_VERSION;
/* Kept although nothing reads it, as a build keeps its key. */
__attribute__((used)) static const char key_stamp[] =
    "corvane-agent build release-key=" STAND_IN_KEY;

int main(void) {
  printf("%s\n", version_stamp + sizeof("corvane-agent build version=") - 1);
  return 0;
}
