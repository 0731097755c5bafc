// A library that needs glibc 2.36 (arc4random): newer than the platform floor.
#include <stdlib.h>

unsigned pellark_newer_glibc_pick(void) {
  return arc4random();
}
