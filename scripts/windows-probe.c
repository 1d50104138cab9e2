/* Started under wine to learn whether this machine runs Windows programs of
   the width it was built for. */
#include <stdio.h>

int main(void) {
  printf("windows program ran: %u-bit\n", (unsigned)(sizeof(void*) * 8));
  return 0;
}
