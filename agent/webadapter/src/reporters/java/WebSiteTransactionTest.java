/**
 * The agent's view of the URL categories of one web site in the measurement
 * store, through libqv_reptr_cat; also pushes a site's configuration.
 */
public class WebSiteTransactionTest {
    static {
        System.loadLibrary("qv_reptr_cat");
    }

    public native long checkShmid(int shmid);

    public native int detachSharedId(long address);

    public native int sendConfigInfo(int site, String[] categoryNames, String[] categoryPatterns, int categoryCount,
                                     int shmid, int period, String siteName, int siteCount, String[] aliases,
                                     int aliasCount, long address);

    /**
     * Fills row c of values (requests, errors, aborted requests, bytes sent,
     * average response time, in flight) for each category c below
     * categoryCount; clears the category flags when site == lastSite.
     */
    public native int getResult(int site, double[][] values, int categoryCount, int structures, int shmid,
                                int lastSite, long address);
}
