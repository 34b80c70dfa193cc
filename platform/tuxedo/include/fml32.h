/* Typed field buffers (32-bit identifiers), as far as the probes use them.
 * Build-and-test stand-in; see atmi.h. */
#ifndef QV_STANDIN_FML32_H
#define QV_STANDIN_FML32_H

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned int FLDID32;  /* field type * 33554432 + field number */
typedef int FLDOCC32;          /* occurrence, from 0 */
typedef unsigned int FLDLEN32; /* length in bytes */
typedef struct Fbfr32 FBFR32;  /* opaque: a buffer allocated as "FML32" */

/* Sets occurrence oc of the field (adds it or replaces it). A string value
 * is copied up to its terminator and len is ignored. 1 or -1. */
int Fchg32(FBFR32 *fbfr, FLDID32 fieldid, FLDOCC32 oc, char *value, FLDLEN32 len);

/* Copies occurrence oc into loc. With maxlen, a value that needs more than
 * *maxlen bytes is not copied (-1); on success *maxlen is the length copied.
 * A missing occurrence returns -1 and leaves loc unchanged. */
int Fget32(FBFR32 *fbfr, FLDID32 fieldid, FLDOCC32 oc, char *loc, FLDLEN32 *maxlen);

/* The value of a long occurrence; 0 when the occurrence is missing. */
long Fvall32(FBFR32 *fbfr, FLDID32 fieldid, FLDOCC32 oc);

/* The buffer's size in bytes, or -1. */
long Fsizeof32(FBFR32 *fbfr);

/* Empties a buffer of buflen bytes for reuse. 1 or -1. */
int Finit32(FBFR32 *fbfr, FLDLEN32 buflen);

#ifdef __cplusplus
}
#endif

#endif
