package velmor.kesto.server;

import java.sql.Connection;
import java.sql.DriverManager;
import java.sql.SQLException;
import java.util.ArrayDeque;
import java.util.Collections;
import java.util.IdentityHashMap;
import java.util.Set;
import java.util.concurrent.TimeUnit;

/**
 * The process's pool of JDBC connections, each with automatic commit off. The
 * server makes it at start ({@link #init}); sessions borrow a connection for one
 * request ({@link velmor.kesto.Session#getConnection}) and the server gives it
 * back ({@link #freeConnection}) after committing or rolling it back.
 *
 * <p>All operations are thread-safe.
 */
public final class DatabasePool {
    /** How long a borrower waits for a free connection. */
    private static final long WAIT_MILLIS = 5000;
    /** A database that is down costs at most one login a second per connection. */
    private static final long RETRY_NANOS = TimeUnit.SECONDS.toNanos(1);

    private static DatabasePool pool;

    private final String connect;
    private final int size;
    private final ArrayDeque<Connection> free = new ArrayDeque<>();
    private final Set<Connection> lent = Collections.newSetFromMap(new IdentityHashMap<>());
    /**
     * Places of connections that were closed, opened again on demand: the
     * time of the last attempt for each (0: none yet), oldest first.
     */
    private final ArrayDeque<Long> missing = new ArrayDeque<>();
    /** The last attempt's failure; null once one worked. */
    private SQLException lastFailure;
    /** Borrows that had to wait, and borrows that failed, since the pool was made. */
    private long waits;
    private long failures;

    private DatabasePool(int size, String connect) throws SQLException {
        this.size = size;
        this.connect = connect;
        try {
            for (int i = 0; i < size; i++)
                free.add(open());
        } catch (SQLException e) {
            closeAll();
            throw e;
        }
    }

    /**
     * Opens size connections to the JDBC URL connect and makes them the
     * process's pool, closing the connections of an earlier one.
     *
     * @throws SQLException when a connection cannot be opened; no pool is made
     */
    public static DatabasePool init(int size, String connect) throws SQLException {
        DatabasePool made = new DatabasePool(size, connect);
        DatabasePool old;
        synchronized (DatabasePool.class) {
            old = pool;
            pool = made;
        }
        if (old != null)
            old.closeAll();
        return made;
    }

    /** The process's pool, or null before init. */
    public static synchronized DatabasePool getPool() {
        return pool;
    }

    /**
     * Lends a connection of the pool, waiting a few seconds for one to become
     * free.
     *
     * @throws SQLException without a pool, or when none became free in time
     */
    public static Connection getConnection() throws SQLException {
        DatabasePool current = getPool();
        if (current == null)
            throw new SQLException("No database pool");
        return current.borrow();
    }

    /**
     * Borrows a connection (waiting at most waitMillis), runs a trivial
     * statement on it, rolls back and gives it back: null when that worked,
     * else what failed. A connection that failed that way is closed and made
     * anew on demand.
     */
    public static String check(int waitMillis) {
        DatabasePool current = getPool();
        if (current == null)
            return "No database pool";
        Connection c;
        try {
            c = current.borrow(Math.min(waitMillis, WAIT_MILLIS));
        } catch (SQLException e) {
            return e.getMessage();
        }
        try (java.sql.Statement s = c.createStatement()) {
            s.execute("SELECT 1");
            c.rollback();
            return null;
        } catch (SQLException e) {
            try {
                c.close();
            } catch (SQLException closing) {
                // made anew in any case
            }
            return e.getMessage();
        } finally {
            current.giveBack(c);
        }
    }

    /**
     * Takes back a connection that getConnection lent; one that was closed
     * (the driver closes a connection whose server went away) is made anew by
     * a later getConnection. null and connections the pool never lent are
     * ignored.
     */
    public static void freeConnection(Connection connection) {
        DatabasePool current = getPool();
        if (connection != null && current != null)
            current.giveBack(connection);
    }

    public int getSize() {
        return size;
    }

    /**
     * The process pool's connections lent and free now, its borrows that had
     * to wait and those that failed: {lent, free, waits, failures}; null
     * before init.
     */
    public static long[] counts() {
        DatabasePool current = getPool();
        if (current == null)
            return null;
        synchronized (current) {
            return new long[] {current.lent.size(), current.size - current.lent.size(), current.waits,
                               current.failures};
        }
    }

    private Connection open() throws SQLException {
        Connection c = DriverManager.getConnection(connect);
        c.setAutoCommit(false);
        return c;
    }

    private Connection borrow() throws SQLException {
        return borrow(WAIT_MILLIS);
    }

    private Connection borrow(long waitMillis) throws SQLException {
        try {
            return take(waitMillis);
        } catch (SQLException e) {
            synchronized (this) {
                failures++;
            }
            throw e;
        }
    }

    private Connection take(long waitMillis) throws SQLException {
        synchronized (this) {
            boolean waited = false;
            long deadline = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(waitMillis);
            while (free.isEmpty()) {
                if (!missing.isEmpty()) {
                    long now = System.nanoTime();
                    long tried = missing.peekFirst();
                    if (tried == 0 || now - tried >= RETRY_NANOS) {
                        missing.removeFirst();
                        break;
                    }
                    // Tried less than a second ago: the same answer, not another login.
                    if (lastFailure != null)
                        throw new SQLException(lastFailure.getMessage(), lastFailure.getSQLState(), lastFailure);
                }
                long left = deadline - System.nanoTime();
                if (left <= 0)
                    throw new SQLException("No available data connection");
                if (!waited) {
                    waited = true;
                    waits++;
                }
                try {
                    TimeUnit.NANOSECONDS.timedWait(this, Math.min(left, RETRY_NANOS));
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                    throw new SQLException("Interrupted while waiting for a data connection", e);
                }
            }
            if (!free.isEmpty()) {
                Connection c = free.removeFirst();
                lent.add(c);
                return c;
            }
        }
        // A place to fill, made without the lock: a login may take its time.
        long tried = System.nanoTime();
        try {
            Connection c = open();
            synchronized (this) {
                lastFailure = null;
                lent.add(c);
            }
            return c;
        } catch (SQLException e) {
            synchronized (this) {
                lastFailure = e;
                missing.addLast(tried == 0 ? 1 : tried);
                notify();
            }
            throw e;
        }
    }

    private void giveBack(Connection connection) {
        boolean closed;
        try {
            closed = connection.isClosed();
        } catch (SQLException e) {
            closed = true;
        }
        synchronized (this) {
            if (!lent.remove(connection))
                return;
            if (closed)
                missing.addFirst(0L);
            else
                free.addLast(connection);
            notify();
        }
    }

    private void closeAll() {
        synchronized (this) {
            for (Connection c : free) {
                try {
                    c.close();
                } catch (SQLException e) {
                    // closing for good: nothing more to do with it
                }
            }
            free.clear();
        }
    }
}
