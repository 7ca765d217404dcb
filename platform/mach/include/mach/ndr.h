// The data representation record that MIG messages carry: little-endian integers, ASCII,
// IEEE floating point.
#pragma once

#include <mach/mach_types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  unsigned char mig_vers;
  unsigned char if_vers;
  unsigned char reserved1;
  unsigned char mig_encoding;
  unsigned char int_rep;
  unsigned char char_rep;
  unsigned char float_rep;
  unsigned char reserved2;
} NDR_record_t;

PELKIN_MACH_API extern const NDR_record_t NDR_record;

#ifdef __cplusplus
}
#endif
