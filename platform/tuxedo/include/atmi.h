/* Client calls of the transaction platform, as far as the probes use them.
 * This is the build-and-test stand-in: its declarations follow the
 * platform's calling conventions so that the probes compile unchanged
 * against the platform's own headers. */
#ifndef QV_STANDIN_ATMI_H
#define QV_STANDIN_ATMI_H

#ifdef __cplusplus
extern "C" {
#endif

/* The client-initialisation record ("TPINIT"): each name field holds 31
 * characters and a terminator. */
struct tpinfo_t {
    char usrname[32];
    char cltname[32];
    char passwd[32];
    char grpname[32];
    long flags;
    long datalen;
    long data;
};
typedef struct tpinfo_t TPINIT;

char *tpalloc(char *type, char *subtype, long size);
void tpfree(char *ptr);
int tpinit(TPINIT *tpinfo);
int tpterm(void);
int tpcall(char *svc, char *idata, long ilen, char **odata, long *olen, long flags);
char *tpstrerror(int err);

/* The error number of the last failed call. */
int *_tmget_tperrno_addr(void);
#define tperrno (*_tmget_tperrno_addr())

#ifdef __cplusplus
}
#endif

#endif
