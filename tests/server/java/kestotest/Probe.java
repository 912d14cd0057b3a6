package kestotest;

import java.lang.ref.WeakReference;
import java.sql.Connection;
import java.sql.PreparedStatement;
import java.sql.ResultSet;
import java.sql.Statement;
import java.util.Properties;
import java.util.Map;
import java.util.TreeMap;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.Semaphore;
import java.util.concurrent.TimeUnit;
import velmor.kesto.Service;
import velmor.kesto.ServiceReply;
import velmor.kesto.Session;

/** Test service: each method shows one thing the server does with a call. */
public class Probe implements Service {
    private static String plain(String body) {
        return "Content-Type: text/plain\r\n\r\n" + body;
    }

    /** The method's name and the variables in name order. */
    public ServiceReply execute(Session session, Properties request) {
        return new ServiceReply(0, plain("execute " + new TreeMap<>(request)));
    }

    public ServiceReply list(Session session, Properties request) {
        return new ServiceReply(0, plain("list " + new TreeMap<>(request)));
    }

    public ServiceReply fails(Session session, Properties request) throws Exception {
        insert(session, "fails");
        throw new IllegalStateException("bad input");
    }

    public ServiceReply none(Session session, Properties request) throws Exception {
        insert(session, "none");
        return null;
    }

    /** A page with return code 2: sent, and the insert rolled back. */
    public ServiceReply two(Session session, Properties request) throws Exception {
        insert(session, "two");
        return new ServiceReply(2, "<p>two</p>");
    }

    /** Return code 3 and no text: the server's error page. */
    public ServiceReply three(Session session, Properties request) {
        return new ServiceReply(3, null);
    }

    /** Inserts v, committed with code 0. */
    public ServiceReply insert(Session session, Properties request) throws Exception {
        insert(session, request.getProperty("v"));
        return new ServiceReply(0, plain("inserted"));
    }

    /** A counter kept in the session between requests. */
    public ServiceReply count(Session session, Properties request) {
        Integer count = (Integer) session.getData();
        int next = count == null ? 1 : count + 1;
        session.setData(next);
        return new ServiceReply(0, plain("count=" + next));
    }

    public ServiceReply session(Session session, Properties request) throws Exception {
        return new ServiceReply(0, plain("id=" + session.getSessionId() + " user=" + session.getUser()
                + " address=" + session.getAddress() + " level=" + session.getLevel()
                + " sessions=" + session.getSessionCount() + " lastAccess=" + session.getLastAccess()
                + " connection=" + (session.getConnection() != null)));
    }

    /** A body of n characters. */
    public ServiceReply big(Session session, Properties request) {
        return new ServiceReply(0, "b".repeat(Integer.parseInt(request.getProperty("n"))));
    }

    /** Echoes t, with its length in UTF-16 units. */
    public ServiceReply text(Session session, Properties request) {
        String t = request.getProperty("t", "");
        return new ServiceReply(0, plain(t + " " + t.length()));
    }

    /** Null dereferences until the compiled code has met them as faults. */
    public ServiceReply npe(Session session, Properties request) {
        int caught = 0;
        for (int i = 0; i < 20000; i++) {
            try {
                caught += length(i % 100 == 99 ? null : "x");
            } catch (NullPointerException e) {
                caught++;
            }
        }
        try {
            length(null);
        } catch (NullPointerException e) {
            return new ServiceReply(0, plain("caught " + (caught > 0)));
        }
        return new ServiceReply(1, null);
    }

    public ServiceReply deep(Session session, Properties request) {
        try {
            return new ServiceReply(0, plain("depth " + recurse(0)));
        } catch (StackOverflowError e) {
            return new ServiceReply(0, plain("overflow caught"));
        }
    }

    /** The server's commit meets a closed connection. */
    public ServiceReply closes(Session session, Properties request) throws Exception {
        session.getConnection().close();
        return new ServiceReply(0, plain("closed"));
    }

    /** A reply whose text cannot be read. */
    public ServiceReply unreadable(Session session, Properties request) {
        return new ServiceReply(0, "never") {
            @Override
            public String getData() {
                throw new IllegalArgumentException("no text");
            }
        };
    }

    /** Holds the call a while (concurrent requests overlap). */
    public ServiceReply slow(Session session, Properties request) throws Exception {
        Thread.sleep(Integer.parseInt(request.getProperty("ms", "100")));
        return new ServiceReply(0, plain("slow " + request.getProperty("n")));
    }

    private static final Semaphore taken = new Semaphore(0);
    private static final Semaphore letGo = new Semaphore(0);

    /** Takes the request's connection and keeps it until letgo (at most 30 s). */
    public ServiceReply hold(Session session, Properties request) throws Exception {
        session.getConnection();
        taken.release();
        return new ServiceReply(0, plain("held " + letGo.tryAcquire(30, TimeUnit.SECONDS)));
    }

    /** Whether a hold has taken its connection (waiting up to 10 s); no database work. */
    public ServiceReply holding(Session session, Properties request) throws Exception {
        return new ServiceReply(0, plain("holding " + taken.tryAcquire(10, TimeUnit.SECONDS)));
    }

    /** Ends a hold; no database work. */
    public ServiceReply letgo(Session session, Properties request) {
        letGo.release();
        return new ServiceReply(0, plain("let go"));
    }

    private static final Map<String, WeakReference<Object>> watched = new ConcurrentHashMap<>();

    /** Keeps a new object under k in the session, watched for its collection. */
    public ServiceReply keep(Session session, Properties request) {
        Object kept = new Object();
        watched.put(request.getProperty("k"), new WeakReference<>(kept));
        session.setData(kept);
        return new ServiceReply(0, plain("keep " + request.getProperty("k")));
    }

    /** Whether the object kept under k has been collected. */
    public ServiceReply collected(Session session, Properties request) throws Exception {
        String k = request.getProperty("k");
        WeakReference<Object> ref = watched.get(k);
        for (int i = 0; i < 20 && ref != null && ref.get() != null; i++) {
            System.gc();
            Thread.sleep(10);
        }
        return new ServiceReply(0, plain(k + "=" + (ref != null && ref.get() == null)));
    }

    private static int length(String s) {
        return s.length();
    }

    private static int recurse(int depth) {
        return recurse(depth + 1) + 1;
    }

    private static void insert(Session session, String value) throws Exception {
        Connection c = session.getConnection();
        if (c == null)
            return;
        try (Statement s = c.createStatement()) {
            s.execute("create table if not exists t (v text)");
        }
        try (PreparedStatement p = c.prepareStatement("insert into t (v) values (?)")) {
            p.setString(1, value);
            p.executeUpdate();
        }
    }
}
