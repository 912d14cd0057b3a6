package kestotest;

import java.util.Properties;
import velmor.kesto.Service;
import velmor.kesto.ServiceReply;
import velmor.kesto.Session;

/** No constructor without arguments. */
public class NoDefault implements Service {
    public NoDefault(int x) {
    }

    public ServiceReply execute(Session session, Properties request) {
        return new ServiceReply(0, "never");
    }
}
