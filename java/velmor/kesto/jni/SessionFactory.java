package velmor.kesto.jni;

import velmor.kesto.Session;

/** Makes the Java session the server hands to a service; called by the server. */
public final class SessionFactory {
    private SessionFactory() {
    }

    /**
     * @param reserved always 0
     * @param lastAccess seconds since 1970-01-01 UTC
     * @param jdbc 1 when the server runs a JDBC pool, else 0
     */
    public static Session getSession(int reserved, int lastAccess, String sessionId, String user,
                                     String address, int level, int sessionCount, int jdbc) {
        return new Session(sessionId, user, address, level, sessionCount,
                           Integer.toUnsignedLong(lastAccess), jdbc != 0);
    }
}
