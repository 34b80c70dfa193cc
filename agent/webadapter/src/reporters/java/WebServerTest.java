/**
 * The agent's view of a web server's totals in the measurement store, through
 * libqv_reptr_total.
 */
public class WebServerTest {
    static {
        System.loadLibrary("qv_reptr_total");
    }

    /**
     * Attaches the store for this class: the address, or -1 if the segment is
     * missing, not a store, or removed. Pass only this class's address back to it.
     */
    public native long checkShmid(int shmid);

    /** Detaches an address this class attached and has not let go of; anything else is left alone. Always 1. */
    public native int detachSharedId(long address);

    /** Sets the publish period to a third of period (at least 1); 1, or 0 if refused. */
    public native int sendConfigInfo(int shmid, long address, int period);

    /**
     * Fills values[0..9] with the totals published since the last read; 1, or
     * 0 if refused or the store is gone (then it lets go of it).
     */
    public native int getResult(double[] values, int structures, int shmid, long address);
}
