package velmor.kesto;

import java.util.Properties;

/**
 * A Java service: kesto makes a new instance of the class for every request
 * and calls one of its methods. The method is {@code execute} unless the
 * request names another with the variable {@code service}; every such method
 * takes the same arguments and returns a reply.
 *
 * <p>Instances of one class run concurrently on different threads; anything
 * they share must be thread-safe.
 */
public interface Service {
    /**
     * Answers one request.
     *
     * @param session the caller's session: who is asking, data kept between
     *        requests, and the request's database connection
     * @param request the request variables, by name
     * @return the reply; a return code other than 0 rolls the connection back
     * @throws Exception answered with a server error page carrying its text;
     *         the connection is rolled back
     */
    ServiceReply execute(Session session, Properties request) throws Exception;
}
