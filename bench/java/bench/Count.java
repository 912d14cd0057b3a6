package bench;

import java.util.Properties;
import velmor.kesto.Service;
import velmor.kesto.ServiceReply;
import velmor.kesto.Session;

/** The bench's Java service: a counter kept in the session, and a short text. */
public class Count implements Service {
    public ServiceReply execute(Session session, Properties request) {
        Integer count = (Integer) session.getData();
        int next = count == null ? 1 : count + 1;
        session.setData(next);
        // A reply of one length (ab counts a change of length as a failure).
        return new ServiceReply(0, String.format("Content-Type: text/plain\r\n\r\ncount %010d\n", next));
    }
}
