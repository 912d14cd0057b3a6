package kestotest;

import java.util.Properties;
import velmor.kesto.Service;
import velmor.kesto.ServiceReply;
import velmor.kesto.Session;

/** A constructor that throws. */
public class Refuses implements Service {
    public Refuses() {
        throw new UnsupportedOperationException("not today");
    }

    public ServiceReply execute(Session session, Properties request) {
        return new ServiceReply(0, "never");
    }
}
