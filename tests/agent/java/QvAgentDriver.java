// A small agent: the Java side of the measurement store as the monitoring
// agent uses it, driven line by line on standard input. It learns the store
// from the store info file a server wrote, pushes the monitoring
// configuration and reads the figures through the three reporter classes
// (WebServerTest, WebSiteTest, WebSiteTransactionTest) and their native
// libraries. Each class attaches the store itself and passes only its own
// address back: a library works only through the attachments it made. One
// reply line per command ("ok ..." or "fail ..."), except "show", which
// prints a report and ends it with a line "end".
//
// Commands:
//   info <store info file>          read Shmid= and Structures=, attach
//   attach <shmid> <structures>     attach by identifier
//   check <shmid>                   checkShmid (then detached again): the address or -1
//   mapped <shmid>                  how often the segment is mapped in this JVM (/proc/self/maps)
//   period <seconds>                WebServerTest.sendConfigInfo
//   push <site> <siteCount> <name> <aliases> <categories>
//   pushcat <site> ...              the same through WebSiteTransactionTest
//       aliases: a,b,c or -; categories: name=pattern|pattern;name=pattern or -
//   totals                          ten server figures
//   site <site> <lastSite>          ten figures of one site
//   cats <site> <count> <lastSite>  six figures per category, rows joined by ";"
//   show                            every pushed site and category, readable
//   detach                          detachSharedId of each class: "ok" and the three results
//   quit
import java.io.BufferedReader;
import java.io.FileReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.util.ArrayList;
import java.util.List;
import java.util.Locale;
import java.util.TreeMap;

public class QvAgentDriver {
    static final String[] TOTAL_NAMES = {"connections", "requests", "abortedConnections", "errors",
        "bytesSent", "bytesReceived", "openConnections", "status3xx", "status4xx", "status5xx"};
    static final String[] CATEGORY_NAMES = {"requests", "errors", "abortedRequests", "bytesSent",
        "avgResponseTime", "inFlight"};

    final WebServerTest server = new WebServerTest();
    final WebSiteTest site = new WebSiteTest();
    final WebSiteTransactionTest category = new WebSiteTransactionTest();

    int shmid = -1;
    int structures = 1;
    // The attach address of each class, -1 for none.
    long serverAddress = -1;
    long siteAddress = -1;
    long categoryAddress = -1;
    int period = 60;
    // What was pushed, for "show": site number -> name and category names.
    final TreeMap<Integer, String> siteNames = new TreeMap<>();
    final TreeMap<Integer, String[]> siteCategories = new TreeMap<>();

    public static void main(String[] args) throws IOException {
        for (String lib : new String[] {"qv_reptr_total", "qv_reptr_site", "qv_reptr_cat"}) {
            System.loadLibrary(lib);
        }
        QvAgentDriver driver = new QvAgentDriver();
        BufferedReader in = new BufferedReader(new InputStreamReader(System.in));
        String line;
        while ((line = in.readLine()) != null) {
            line = line.trim();
            if (line.isEmpty() || line.startsWith("#")) continue;
            if (line.equals("quit")) break;
            String reply;
            try {
                reply = driver.run(line.split("\\s+"));
            } catch (RuntimeException e) {
                reply = "fail " + e.getClass().getSimpleName() + ": " + e.getMessage();
            }
            if (reply != null) System.out.println(reply);
            System.out.flush();
        }
        driver.detach();
    }

    String run(String[] w) throws IOException {
        switch (w[0]) {
            case "info": return info(w[1]);
            case "attach":
                shmid = Integer.parseInt(w[1]);
                structures = Integer.parseInt(w[2]);
                return attach();
            case "check": {
                long checked = server.checkShmid(Integer.parseInt(w[1]));
                if (checked != -1) server.detachSharedId(checked);
                return "ok " + checked;
            }
            case "mapped": return "ok " + mappings(Integer.parseInt(w[1]));
            case "period":
                period = Integer.parseInt(w[1]);
                return "ok " + server.sendConfigInfo(shmid, serverAddress, period);
            case "push": return push(w, false);
            case "pushcat": return push(w, true);
            case "totals": {
                double[] v = new double[10];
                int rc = server.getResult(v, structures, shmid, serverAddress);
                return rc == 1 ? "ok " + join(v) : "fail " + rc;
            }
            case "site": {
                double[] v = new double[10];
                int rc = site.getResult(Integer.parseInt(w[1]), v, structures, shmid, Integer.parseInt(w[2]),
                                        siteAddress);
                return rc == 1 ? "ok " + join(v) : "fail " + rc;
            }
            case "cats": {
                int count = Integer.parseInt(w[2]);
                double[][] rows = new double[count][6];
                int rc = category.getResult(Integer.parseInt(w[1]), rows, count, structures, shmid,
                                            Integer.parseInt(w[3]), categoryAddress);
                if (rc != 1) return "fail " + rc;
                StringBuilder b = new StringBuilder("ok");
                for (int c = 0; c < count; c++) b.append(c == 0 ? " " : ";").append(join(rows[c]));
                return b.toString();
            }
            case "show": show(); return "end";
            case "detach": return "ok " + detach();
            default: return "fail unknown command " + w[0];
        }
    }

    String info(String path) throws IOException {
        int id = -1;
        int n = -1;
        try (BufferedReader r = new BufferedReader(new FileReader(path))) {
            String line;
            while ((line = r.readLine()) != null) {
                if (line.startsWith("Shmid=")) id = Integer.parseInt(line.substring(6).trim());
                if (line.startsWith("Structures=")) n = Integer.parseInt(line.substring(11).trim());
            }
        }
        if (id < 0 || n < 1) return "fail no store in " + path;
        detach();
        shmid = id;
        structures = n;
        return attach();
    }

    String attach() {
        serverAddress = server.checkShmid(shmid);
        siteAddress = site.checkShmid(shmid);
        categoryAddress = category.checkShmid(shmid);
        if (serverAddress == -1 || siteAddress == -1 || categoryAddress == -1) {
            detach();
            return "fail " + shmid + " cannot be attached";
        }
        return "ok " + shmid + " " + structures + " " + serverAddress;
    }

    // The results of the three detachSharedId calls ("-" for a class that
    // held nothing).
    String detach() {
        String results = (serverAddress == -1 ? "-" : Integer.toString(server.detachSharedId(serverAddress))) + " "
            + (siteAddress == -1 ? "-" : Integer.toString(site.detachSharedId(siteAddress))) + " "
            + (categoryAddress == -1 ? "-" : Integer.toString(category.detachSharedId(categoryAddress)));
        serverAddress = siteAddress = categoryAddress = -1;
        return results;
    }

    // System V segments show in the maps with their identifier as the inode.
    static int mappings(int id) throws IOException {
        int n = 0;
        try (BufferedReader r = new BufferedReader(new FileReader("/proc/self/maps"))) {
            String line;
            while ((line = r.readLine()) != null) {
                String[] f = line.trim().split("\\s+");
                if (f.length >= 6 && f[5].startsWith("/SYSV") && f[4].equals(Integer.toString(id))) n++;
            }
        }
        return n;
    }

    String push(String[] w, boolean throughCategoryClass) {
        int siteNumber = Integer.parseInt(w[1]);
        int siteCount = Integer.parseInt(w[2]);
        String name = w[3];
        String[] aliases = w.length > 4 && !w[4].equals("-") ? w[4].split(",") : new String[0];
        List<String> names = new ArrayList<>();
        List<String> patterns = new ArrayList<>();
        if (w.length > 5 && !w[5].equals("-")) {
            for (String cat : w[5].split(";")) {
                int eq = cat.indexOf('=');
                names.add(eq < 0 ? cat : cat.substring(0, eq));
                patterns.add(eq < 0 ? "" : cat.substring(eq + 1));
            }
        }
        String[] catNames = names.toArray(new String[0]);
        String[] catPatterns = patterns.toArray(new String[0]);
        int rc = throughCategoryClass
            ? category.sendConfigInfo(siteNumber, catNames, catPatterns, catNames.length, shmid, period, name,
                                      siteCount, aliases, aliases.length, categoryAddress)
            : site.sendConfigInfo(siteNumber, catNames, catPatterns, catNames.length, shmid, period, name,
                                  siteCount, aliases, aliases.length, siteAddress);
        if (rc == 1) {
            siteNames.put(siteNumber, name);
            siteCategories.put(siteNumber, catNames);
        }
        return rc == 1 ? "ok" : "fail " + rc;
    }

    // One reading cycle as the agent runs it: the totals, then every site and
    // its categories, the last site named as such.
    void show() {
        double[] t = new double[10];
        if (server.getResult(t, structures, shmid, serverAddress) != 1) {
            System.out.println("store " + shmid + " is gone");
            return;
        }
        System.out.println("Web server (store " + shmid + ")");
        printRow(TOTAL_NAMES, t);
        int last = siteNames.isEmpty() ? 0 : siteNames.lastKey();
        for (int s : siteNames.keySet()) {
            double[] v = new double[10];
            site.getResult(s, v, structures, shmid, last, siteAddress);
            System.out.println("Web site " + s + " " + siteNames.get(s));
            printRow(TOTAL_NAMES, v);
            String[] cats = siteCategories.get(s);
            if (cats.length == 0) continue;
            double[][] rows = new double[cats.length][6];
            category.getResult(s, rows, cats.length, structures, shmid, last, categoryAddress);
            for (int c = 0; c < cats.length; c++) {
                System.out.println("  Category " + c + " " + cats[c]);
                System.out.print("  ");
                printRow(CATEGORY_NAMES, rows[c]);
            }
        }
    }

    static void printRow(String[] names, double[] values) {
        StringBuilder b = new StringBuilder("   ");
        for (int i = 0; i < names.length; i++) b.append(' ').append(names[i]).append('=').append(format(values[i]));
        System.out.println(b);
    }

    static String format(double v) {
        if (v == Math.rint(v) && Math.abs(v) < 1e15) return Long.toString((long) v);
        return String.format(Locale.ROOT, "%.6f", v);
    }

    static String join(double[] v) {
        StringBuilder b = new StringBuilder();
        for (int i = 0; i < v.length; i++) b.append(i == 0 ? "" : ",").append(format(v[i]));
        return b.toString();
    }
}
