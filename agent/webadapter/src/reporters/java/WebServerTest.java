/**
 * The agent's view of a web server's totals in the measurement store, through
 * libqv_reptr_total.
 */
public class WebServerTest {
    static {
        System.loadLibrary("qv_reptr_total");
    }

    /** The store's attach address, or -1 if the segment is missing or not a store. */
    public native long checkShmid(int shmid);

    /** Detaches the store if the address is not 0; always 1. */
    public native int detachSharedId(long address);

    /** Sets the publish period to a third of period (at least 1); 1, or 0 if refused. */
    public native int sendConfigInfo(int shmid, long address, int period);

    /** Fills values[0..9] with the totals published since the last read; 1, or 0 if refused. */
    public native int getResult(double[] values, int structures, int shmid, long address);
}
