package kestotest;

/** No service method. */
public class Plain {
    public String execute() {
        return "never";
    }
}
