package velmor.kesto;

import java.sql.Connection;
import java.sql.SQLException;
import velmor.kesto.server.DatabasePool;

/**
 * The caller's session as a service sees it during one request.
 *
 * <p>kesto makes a new object for every request; only the object stored with
 * {@link #setData} survives, and the next request of the same session finds it
 * through {@link #getData}. A session made by a native service starts without
 * data here, and what a Java service stores in it is not kept.
 *
 * <p>An object belongs to the one request (and thread) it was made for.
 */
public class Session {
    private final String sessionId;
    private final String user;
    private final String address;
    private final int level;
    private final int sessionCount;
    private final long lastAccess;
    private final boolean jdbc;
    private Object data;
    private Connection connection;

    /**
     * @param lastAccess seconds since 1970-01-01 UTC of this request
     * @param jdbc whether the server runs a JDBC pool for services
     */
    public Session(String sessionId, String user, String address, int level, int sessionCount,
                   long lastAccess, boolean jdbc) {
        this.sessionId = sessionId;
        this.user = user;
        this.address = address;
        this.level = level;
        this.sessionCount = sessionCount;
        this.lastAccess = lastAccess;
        this.jdbc = jdbc;
    }

    /** The 36-character id of the session cookie. */
    public String getSessionId() {
        return sessionId;
    }

    /** The authenticated user's name; empty without authentication. */
    public String getUser() {
        return user;
    }

    /** The client's address in dotted decimal. */
    public String getAddress() {
        return address;
    }

    /** The user's level from the server's [admin] section; 0 without a user. */
    public int getLevel() {
        return level;
    }

    /** The number of sessions the server holds. */
    public int getSessionCount() {
        return sessionCount;
    }

    /** Seconds since 1970-01-01 UTC of the latest request of this session. */
    public long getLastAccess() {
        return lastAccess;
    }

    /** The object stored by the previous request of this session, or null. */
    public Object getData() {
        return data;
    }

    /**
     * Stores an object for the next request of this session. null keeps the
     * object of the previous request; store a fresh empty object to start over.
     */
    public void setData(Object data) {
        this.data = data;
    }

    /**
     * The request's database connection, with automatic commit off; null when
     * the server runs no JDBC pool. Taken from the pool on the first call; the
     * server commits it (return code 0) or rolls it back after the service
     * returns and gives it back to the pool. Do not close it.
     *
     * @throws SQLException when no connection becomes free in time
     */
    public Connection getConnection() throws SQLException {
        if (!jdbc)
            return null;
        if (connection == null)
            connection = DatabasePool.getConnection();
        return connection;
    }

    /**
     * The connection {@link #getConnection} took for this request, or null
     * when the service took none; the server ends its transaction. A call
     * that did no database work so never waits for the pool.
     */
    public Connection takenConnection() {
        return connection;
    }
}
