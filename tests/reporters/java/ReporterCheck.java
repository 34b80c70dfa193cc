import java.util.Locale;

/**
 * Drives every native method of the three reporter classes against a store
 * that the calling test prepared, printing one line per call for the test to
 * compare.
 *
 *   ReporterCheck read SHMID STRUCTURES MISSING_SHMID
 *   ReporterCheck removed SHMID STRUCTURES
 */
public class ReporterCheck {
    private static void line(String label, long result) {
        System.out.println(label + " " + result);
    }

    private static void row(String label, int result, double[] values) {
        StringBuilder b = new StringBuilder(label).append(' ').append(result);
        for (double v : values) b.append(' ').append(String.format(Locale.ROOT, "%.3f", v));
        System.out.println(b);
    }

    private static void rows(String label, int result, double[][] values) {
        StringBuilder b = new StringBuilder(label).append(' ').append(result);
        for (double[] r : values) {
            b.append(" [");
            for (int i = 0; i < r.length; ++i) b.append(i == 0 ? "" : " ").append(String.format(Locale.ROOT, "%.3f", r[i]));
            b.append(']');
        }
        System.out.println(b);
    }

    private static double[][] filled(int count, int length) {
        double[][] r = new double[count][length];
        for (double[] x : r) java.util.Arrays.fill(x, -1.0);
        return r;
    }

    private static void read(int shmid, int structures, int missing) {
        WebServerTest total = new WebServerTest();
        WebSiteTest site = new WebSiteTest();
        WebSiteTransactionTest cat = new WebSiteTransactionTest();

        long t = total.checkShmid(shmid);
        long s = site.checkShmid(shmid);
        long c = cat.checkShmid(shmid);
        System.out.println("attached " + (t != -1 && t != 0) + " " + (s != -1 && s != 0) + " " + (c != -1 && c != 0));
        line("missing", total.checkShmid(missing));
        line("missing site", site.checkShmid(missing));
        line("missing cat", cat.checkShmid(missing));

        double[] v = new double[10];
        row("totals", total.getResult(v, structures, shmid, t), v);
        row("totals again", total.getResult(v, structures, shmid, t), v);
        row("site 0", site.getResult(0, v, structures, shmid, 1, s), v);
        row("site 1", site.getResult(1, v, structures, shmid, 1, s), v);
        row("site 0 again", site.getResult(0, v, structures, shmid, 1, s), v);
        double[][] r = filled(2, 6);
        rows("categories", cat.getResult(1, r, 2, structures, shmid, 1, c), r);
        rows("categories again", cat.getResult(1, r, 2, structures, shmid, 1, c), r);

        // Out of range: refused, nothing written into the arrays.
        double[] shortValues = new double[5];
        line("totals null", total.getResult(null, structures, shmid, t));
        row("totals short", total.getResult(shortValues, structures, shmid, t), shortValues);
        line("site -1", site.getResult(-1, v, structures, shmid, 1, s));
        line("site 10", site.getResult(10, v, structures, shmid, 10, s));
        line("site null", site.getResult(0, null, structures, shmid, 1, s));
        line("categories null", cat.getResult(1, null, 2, structures, shmid, 1, c));
        double[][] nullRow = new double[2][];
        nullRow[0] = new double[6];
        line("categories null row", cat.getResult(1, nullRow, 2, structures, shmid, 1, c));
        double[][] shortRows = filled(2, 3);
        rows("categories short rows", cat.getResult(1, shortRows, 2, structures, shmid, 1, c), shortRows);
        double[][] fewRows = filled(1, 6);
        rows("categories few rows", cat.getResult(1, fewRows, 2, structures, shmid, 1, c), fewRows);
        double[][] many = filled(20, 6);
        int manyResult = cat.getResult(1, many, 20, structures, shmid, 1, c);
        double untouched = 0;
        for (int i = 15; i < 20; ++i) for (double x : many[i]) untouched += x;
        System.out.println("categories 20 " + manyResult + " " + many[0][0] + " " + untouched);
        line("wrong address", total.getResult(v, structures, shmid, 0));

        // Configuration pushes.
        line("push site", site.sendConfigInfo(0, new String[] {"checkout", "images"},
                new String[] {"/shop/* | /pay/*", "*.gif"}, 2, shmid, 60, "www.example.com", 2,
                new String[] {"example.com", "shop.example.com"}, 2, s));
        line("push cat", cat.sendConfigInfo(1, new String[] {"api"}, new String[] {"/api/*"}, 1, shmid, 90,
                "api.example.com:8080", 2, new String[0], 0, c));
        line("push nulls", site.sendConfigInfo(2, null, null, 2, shmid, 60, null, 3, null, 1, s));
        line("push short arrays", cat.sendConfigInfo(3, new String[] {"only"}, new String[] {"/o|/p"}, 3, shmid, 60,
                "short.example.com", 4, new String[] {"a.example.com"}, 3, c));
        line("push site 12", site.sendConfigInfo(12, new String[0], new String[0], 0, shmid, 60, "x", 13,
                new String[0], 0, s));
        line("push long name", cat.sendConfigInfo(4, new String[0], new String[0], 0, shmid, 60,
                "h".repeat(200), 5, new String[0], 0, c));
        line("push wrong shmid", site.sendConfigInfo(0, null, null, 0, missing, 60, "x", 1, null, 0, s));
        // The largest push: 15 categories and 6 aliases, each an element
        // reference of its own.
        String[] names = new String[15];
        String[] patterns = new String[15];
        for (int i = 0; i < 15; ++i) {
            names[i] = "category" + i;
            patterns[i] = "/c" + i + "/*|*.c" + i;
        }
        String[] sixAliases = {"a0.example.com", "a1.example.com", "a2.example.com", "a3.example.com",
                               "a4.example.com", "a5.example.com"};
        line("push largest site", site.sendConfigInfo(5, names, patterns, 15, shmid, 60, "big.example.com", 6,
                sixAliases, 6, s));
        line("push largest cat", cat.sendConfigInfo(5, names, patterns, 15, shmid, 60, "big.example.com", 6,
                sixAliases, 6, c));
        line("push total", total.sendConfigInfo(shmid, t, 9));
        line("push total wrong shmid", total.sendConfigInfo(missing, t, 30));

        line("detach", total.detachSharedId(t) + site.detachSharedId(s) + cat.detachSharedId(c));
        line("detach 0", total.detachSharedId(0));
    }

    private static void removed(int shmid, int structures) {
        WebServerTest total = new WebServerTest();
        WebSiteTransactionTest cat = new WebSiteTransactionTest();
        long c = cat.checkShmid(shmid);
        System.out.println("attached " + (c != -1 && c != 0));
        double[][] r = filled(1, 6);
        line("categories", cat.getResult(0, r, 1, structures, shmid, 0, c));
        line("checkShmid", total.checkShmid(shmid));
        line("detach", cat.detachSharedId(c));
    }

    public static void main(String[] args) {
        try {
            if (args[0].equals("read"))
                read(Integer.parseInt(args[1]), Integer.parseInt(args[2]), Integer.parseInt(args[3]));
            else
                removed(Integer.parseInt(args[1]), Integer.parseInt(args[2]));
        } catch (Throwable e) {
            System.out.println("exception " + e);
            System.exit(1);
        }
    }
}
