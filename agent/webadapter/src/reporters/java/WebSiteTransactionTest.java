/**
 * The agent's view of the URL categories of one web site in the measurement
 * store, through libqv_reptr_cat; also pushes a site's configuration.
 */
public class WebSiteTransactionTest {
    static {
        System.loadLibrary("qv_reptr_cat");
    }

    /** Attaches the store for this class; the address, or -1. Pass only this class's address back to it. */
    public native long checkShmid(int shmid);

    /** Detaches an address this class attached and has not let go of; anything else is left alone. Always 1. */
    public native int detachSharedId(long address);

    public native int sendConfigInfo(int site, String[] categoryNames, String[] categoryPatterns, int categoryCount,
                                     int shmid, int period, String siteName, int siteCount, String[] aliases,
                                     int aliasCount, long address);

    /**
     * Fills row c of values (requests, errors, aborted requests, bytes sent,
     * average response time, in flight) for each category c below
     * categoryCount with what was published since the category's last read,
     * and consumes it; 1, or 0 if refused or the store is gone (then it lets
     * go of it). lastSite no longer matters.
     */
    public native int getResult(int site, double[][] values, int categoryCount, int structures, int shmid,
                                int lastSite, long address);
}
