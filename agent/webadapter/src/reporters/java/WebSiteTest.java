/**
 * The agent's view of one web site in the measurement store, through
 * libqv_reptr_site; also pushes a site's configuration.
 */
public class WebSiteTest {
    static {
        System.loadLibrary("qv_reptr_site");
    }

    /** Attaches the store for this class; the address, or -1. Pass only this class's address back to it. */
    public native long checkShmid(int shmid);

    /** Detaches an address this class attached and has not let go of; anything else is left alone. Always 1. */
    public native int detachSharedId(long address);

    public native int sendConfigInfo(int site, String[] categoryNames, String[] categoryPatterns, int categoryCount,
                                     int shmid, int period, String siteName, int siteCount, String[] aliases,
                                     int aliasCount, long address);

    /**
     * Fills values[0..9] with the site's counters published since the site's
     * last read, and consumes them; 1, or 0 if refused or the store is gone
     * (then it lets go of it). lastSite no longer matters.
     */
    public native int getResult(int site, double[] values, int structures, int shmid, int lastSite, long address);
}
