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

    private static DatabasePool pool;

    private final String connect;
    private final int size;
    private final ArrayDeque<Connection> free = new ArrayDeque<>();
    private final Set<Connection> lent = Collections.newSetFromMap(new IdentityHashMap<>());
    /** Connections lost because a closed one could not be replaced; opened again on demand. */
    private int missing;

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
     * Takes back a connection that getConnection lent; one that was closed is
     * replaced by a new one (or, when that fails, on a later getConnection). null and connections the pool never lent are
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

    private Connection open() throws SQLException {
        Connection c = DriverManager.getConnection(connect);
        c.setAutoCommit(false);
        return c;
    }

    private synchronized Connection borrow() throws SQLException {
        long deadline = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(WAIT_MILLIS);
        while (free.isEmpty()) {
            if (missing > 0) {
                Connection c = open();
                missing--;
                lent.add(c);
                return c;
            }
            long left = deadline - System.nanoTime();
            if (left <= 0)
                throw new SQLException("No available data connection");
            try {
                TimeUnit.NANOSECONDS.timedWait(this, left);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
                throw new SQLException("Interrupted while waiting for a data connection", e);
            }
        }
        Connection c = free.removeFirst();
        lent.add(c);
        return c;
    }

    private void giveBack(Connection connection) {
        synchronized (this) {
            if (!lent.remove(connection))
                return;
        }
        Connection usable = connection;
        try {
            if (connection.isClosed())
                usable = open();
        } catch (SQLException e) {
            usable = null;
        }
        synchronized (this) {
            if (usable != null)
                free.addLast(usable);
            else
                missing++;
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
