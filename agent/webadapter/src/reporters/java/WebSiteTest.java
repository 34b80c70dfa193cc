/**
 * The agent's view of one web site in the measurement store, through
 * libqv_reptr_site; also pushes a site's configuration.
 */
public class WebSiteTest {
    static {
        System.loadLibrary("qv_reptr_site");
    }

    public native long checkShmid(int shmid);

    public native int detachSharedId(long address);

    public native int sendConfigInfo(int site, String[] categoryNames, String[] categoryPatterns, int categoryCount,
                                     int shmid, int period, String siteName, int siteCount, String[] aliases,
                                     int aliasCount, long address);

    /** Fills values[0..9] with the site's counters; clears the site flags when site == lastSite. */
    public native int getResult(int site, double[] values, int structures, int shmid, int lastSite, long address);
}
